// Large buffers: mappings of their own and heap blocks.
#include "huge_pages.h"

#include <cstdint>
#include <new>

#include <sys/mman.h>

namespace pdcnn {

namespace {

size_t huge_length(size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

void* map_plain(size_t bytes) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

}  // namespace

void* map_huge(size_t bytes) {
    if (block_refused(bytes)) return nullptr;
    const size_t length = huge_length(bytes);
    // One huge page more than needed, then both ends trimmed to alignment.
    // Short of address space for that, the length alone, unaligned.
    void* p = mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return map_plain(length);
    const uintptr_t base = reinterpret_cast<uintptr_t>(p);
    const uintptr_t aligned = (base + kHugePage - 1) & ~(kHugePage - 1);
    if (aligned > base) munmap(p, aligned - base);
    munmap(reinterpret_cast<void*>(aligned + length), base + kHugePage - aligned);
    madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}

void unmap_huge(void* p, size_t bytes) { munmap(p, huge_length(bytes)); }

HugeFloats::HugeFloats(size_t count) {
    const size_t bytes = huge_length(count * sizeof(float));
    if (!block_refused(bytes + kHugePage)) block_.reset(::operator new(bytes + kHugePage, std::nothrow));
    if (!block_) {
        if (block_refused(count * sizeof(float))) throw std::bad_alloc();
        block_.reset(::operator new(count * sizeof(float)));
        floats_ = static_cast<float*>(block_.get());
        return;
    }
    char* start = static_cast<char*>(block_.get());
    char* aligned = start + (kHugePage - reinterpret_cast<uintptr_t>(start) % kHugePage) % kHugePage;
    madvise(aligned, bytes, MADV_HUGEPAGE);  // only advice: 4 KiB pages also work
    floats_ = reinterpret_cast<float*>(aligned);
}

std::vector<float> zeroed_floats(size_t count) {
    if (block_refused(count * sizeof(float))) throw std::bad_alloc();
    return std::vector<float>(count, 0.0f);
}

// Weak: a unit test's definition takes its place (a call, never inlined).
[[gnu::weak]] bool block_refused(size_t) { return false; }

}  // namespace pdcnn
