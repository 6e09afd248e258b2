// The mount action of a build without the host file-system library.
#include <cstdio>

#include "mount/mount.h"

int action_mount() {
    std::fprintf(stderr, "error: mount is not available in this build\n");
    return 1;
}
