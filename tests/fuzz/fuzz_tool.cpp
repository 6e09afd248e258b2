// libFuzzer entry of target (b): the tool lists and unpacks an image file.
#include <cstdio>
#include <cstdlib>

#include "tool_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string violation = iwfuzz::tool_one(data, size);
    if (!violation.empty()) {
        fprintf(stderr, "fuzz_tool: %s\n", violation.c_str());
        abort();
    }
    return 0;
}
