// Compiled only by the check that the tool cannot reach the core's internal
// headers: with the tool's include paths this must fail to compile.
#include "lfs_fetch.h"
