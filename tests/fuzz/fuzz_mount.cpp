// libFuzzer entry of target (a): mount, list, read and traverse an image.
#include <cstdio>
#include <cstdlib>

#include "mount_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string violation = iwfuzz::mount_one(data, size);
    if (!violation.empty()) {
        fprintf(stderr, "fuzz_mount: %s\n", violation.c_str());
        abort();
    }
    return 0;
}
