// Mapped memory for large RAM flashes: aligned to a huge page by mapping one
// huge page more and trimming, then advised to use huge pages; a host without
// them keeps ordinary pages, and every failure of the advice is harmless.
#include "image/flash_memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

namespace {

size_t round_up(size_t size) {
    return (size + flash_memory_map_min - 1) / flash_memory_map_min *
           flash_memory_map_min;
}

}  // namespace

bool flash_memory_mapped(size_t size) {
    return size >= flash_memory_map_min;
}

void *flash_memory_allocate(size_t size) {
    if (!flash_memory_mapped(size)) {
        return ::operator new(size);
    }
    size_t length = round_up(size);
    if (length < size || length + flash_memory_map_min < length) {
        throw std::bad_alloc();
    }
    size_t span = length + flash_memory_map_min;
    void *raw =
        mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) {
        throw std::bad_alloc();
    }
    uintptr_t start = (uintptr_t)raw;
    uintptr_t aligned =
        (start + flash_memory_map_min - 1) & ~(uintptr_t)(flash_memory_map_min - 1);
    if (aligned > start) {
        munmap(raw, aligned - start);
    }
    size_t tail = span - (aligned - start) - length;
    if (tail > 0) {
        munmap((void *)(aligned + length), tail);
    }
#ifdef MADV_HUGEPAGE
    madvise((void *)aligned, length, MADV_HUGEPAGE);
#endif
    return (void *)aligned;
}

void flash_memory_prefer_small_pages(void *memory, size_t size) {
#ifdef MADV_NOHUGEPAGE
    if (memory != nullptr && flash_memory_mapped(size)) {
        madvise(memory, round_up(size), MADV_NOHUGEPAGE);
    }
#else
    (void)memory;
    (void)size;
#endif
}

void flash_memory_release(void *memory, size_t size) {
    if (memory == nullptr) {
        return;
    }
    if (!flash_memory_mapped(size)) {
        ::operator delete(memory);
        return;
    }
    munmap(memory, round_up(size));
}
