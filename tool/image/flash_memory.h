// Memory for the RAM flash: an allocator that leaves new bytes as they come
// (an image is read straight into place instead of being filled first) and
// maps large images on huge-page boundaries where the host offers them.
#ifndef IW_FLASH_MEMORY_H
#define IW_FLASH_MEMORY_H

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

// Raw memory of `size` bytes: mapped and offered huge pages from
// flash_memory_map_min on, from the heap below. Throws std::bad_alloc.
void *flash_memory_allocate(size_t size);
void flash_memory_release(void *memory, size_t size);

// Sizes at which the mapping is used: one huge page (2 MiB on the hosts the
// tool runs on), below which a mapping gains nothing.
constexpr size_t flash_memory_map_min = (size_t)2 << 20;

// Withdraws the huge-page advice from `size` bytes at `memory` (from
// flash_memory_allocate) that are touched a few blocks at a time.
void flash_memory_prefer_small_pages(void *memory, size_t size);

// True when `size` bytes come from a mapping on a huge-page boundary.
bool flash_memory_mapped(size_t size);

// Allocator whose construct without arguments writes nothing, so resize()
// leaves the bytes for the caller to read or fill.
template <typename T>
struct FlashAllocator {
    using value_type = T;
    FlashAllocator() = default;
    template <typename U>
    FlashAllocator(const FlashAllocator<U> &) {}
    T *allocate(size_t n) {
        return static_cast<T *>(flash_memory_allocate(n * sizeof(T)));
    }
    void deallocate(T *p, size_t n) { flash_memory_release(p, n * sizeof(T)); }
    template <typename U>
    void construct(U *p) {
        ::new (static_cast<void *>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U *p, Args &&...args) {
        ::new (static_cast<void *>(p)) U(static_cast<Args &&>(args)...);
    }
};

template <typename T, typename U>
bool operator==(const FlashAllocator<T> &, const FlashAllocator<U> &) {
    return true;
}
template <typename T, typename U>
bool operator!=(const FlashAllocator<T> &, const FlashAllocator<U> &) {
    return false;
}

using FlashBytes = std::vector<uint8_t, FlashAllocator<uint8_t>>;

#endif
