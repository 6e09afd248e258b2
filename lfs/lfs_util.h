// Small helpers shared by every layer of the core: the diagnostic lines for
// the caller's sink, assertions that report and abort, unsigned 32-bit math and
// little/big-endian word codecs. Nothing here knows about the on-disk format.
#ifndef LFS_UTIL_H
#define LFS_UTIL_H

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "lfs.h"

// Source path printed in every diagnostic and assertion report.
#define LFS_SOURCE_PATH "lfs/lfs"

// Diagnostics: "lfs/lfs:LINE:LEVEL: message", handed to the sink of the
// configuration of the instance `lfs` in scope (nothing when it has none).
// The message is a format string; the trailing "%s" always receives "".
void lfs_diag(const lfs_t *lfs, int level, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
#define LFS_DIAG_(level, fmt, ...) lfs_diag(lfs, (level), __LINE__, fmt "%s", __VA_ARGS__)
#define LFS_ERROR(...) LFS_DIAG_(LFS_DIAG_ERROR, __VA_ARGS__, "")
#define LFS_WARN(...) LFS_DIAG_(LFS_DIAG_WARN, __VA_ARGS__, "")
#define LFS_DEBUG(...) LFS_DIAG_(LFS_DIAG_DEBUG, __VA_ARGS__, "")

// Reports a broken rule (expression text, path, line, operation) on standard
// error. lfs_assert_fail then aborts; lfs_report_refusal only reports.
[[noreturn]] void lfs_assert_fail(const char *expr, int line, const char *func);
void lfs_report_refusal(const char *expr, int line, const char *func);

// An internal rule: a broken one stops the process. Write the condition as
// the text that must be reported.
#define LFS_ASSERT(test) LFS_ASSERT_AS(test, #test)

// The same rule with its report text given, where the code tests a form that
// cannot overflow.
#define LFS_ASSERT_AS(test, text) \
    ((test) ? (void)0 : lfs_assert_fail((text), __LINE__, __func__))

// Adds `n` to one of lfs_counters in a counting build; nothing otherwise.
#ifdef LFS_COUNTERS
#define LFS_COUNT(field, n) (lfs_counters.field += (n))
#else
#define LFS_COUNT(field, n) ((void)0)
#endif

static inline uint32_t lfs_max(uint32_t a, uint32_t b) {
    return a > b ? a : b;
}
static inline uint32_t lfs_min(uint32_t a, uint32_t b) {
    return a < b ? a : b;
}

static inline uint32_t lfs_aligndown(uint32_t a, uint32_t alignment) {
    return a - (a % alignment);
}

static inline uint32_t lfs_alignup(uint32_t a, uint32_t alignment) {
    return lfs_aligndown(a + alignment - 1, alignment);
}

// Exponent of the next power of two at or above a (a >= 1).
static inline uint32_t lfs_npw2(uint32_t a) {
    return a <= 1 ? 0 : 32 - (uint32_t)__builtin_clz(a - 1);
}

// Count of trailing zero bits (a != 0).
static inline uint32_t lfs_ctz_bits(uint32_t a) {
    return (uint32_t)__builtin_ctz(a);
}

static inline uint32_t lfs_popc(uint32_t a) {
    return (uint32_t)__builtin_popcount(a);
}

// Signed distance between two sequence numbers that may wrap.
static inline int32_t lfs_scmp(uint32_t a, uint32_t b) {
    return (int32_t)(a - b);
}

// Byte order: decode/encode a 32-bit word from/to bytes.
static inline uint32_t lfs_get_le32(const void *p) {
    const uint8_t *b = (const uint8_t *)p;
    return (uint32_t)b[0] | ((uint32_t)b[1] << 8) | ((uint32_t)b[2] << 16) |
           ((uint32_t)b[3] << 24);
}

static inline void lfs_put_le32(void *p, uint32_t v) {
    uint8_t *b = (uint8_t *)p;
    b[0] = (uint8_t)v;
    b[1] = (uint8_t)(v >> 8);
    b[2] = (uint8_t)(v >> 16);
    b[3] = (uint8_t)(v >> 24);
}

static inline uint32_t lfs_get_be32(const void *p) {
    const uint8_t *b = (const uint8_t *)p;
    return ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) |
           (uint32_t)b[3];
}

static inline void lfs_put_be32(void *p, uint32_t v) {
    uint8_t *b = (uint8_t *)p;
    b[0] = (uint8_t)(v >> 24);
    b[1] = (uint8_t)(v >> 16);
    b[2] = (uint8_t)(v >> 8);
    b[3] = (uint8_t)v;
}

#endif
