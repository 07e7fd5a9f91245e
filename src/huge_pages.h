// Large buffers: where the kernels' maps, the pipeline's copies and the
// store's arrays get their memory, on huge pages where that pays. Touching
// fresh memory a 4 KiB page at a time costs a fault per page, more than the
// arithmetic done in it; on 2 MiB pages the faults are 512 times fewer.
// Huge pages are only advised: where the system gives none, the same memory
// works on small pages.
//
// Every block made here can be refused by a test, as a system out of memory
// refuses it, so that the callers' ways out can be run (block_refused).
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace pdcnn {

// The huge page size the buffers are aligned and rounded to (the usual one
// on x86-64 and ARM64), and the size from which a buffer is worth it.
constexpr size_t kHugePage = size_t{2} << 20;

// Zero-filled memory of at least `bytes` in its own kHugePage-aligned
// anonymous mapping, with huge pages advised; short of address space for
// the alignment's slack, unaligned. Null when the mapping fails. For
// buffers that live long or must start zeroed. unmap_huge takes the same
// byte count.
void* map_huge(size_t bytes);
void unmap_huge(void* p, size_t bytes);

// `count` floats from the heap, aligned to a huge page and advised onto
// huge pages: heap memory given back is reused by the next buffer, so a
// program that makes one buffer per recording pays the faults once. Under a
// memory limit that cannot spare the alignment's slack (up to 4 MiB), the
// floats alone on ordinary pages. Not zeroed. Made by operator new, so
// running out of memory throws bad_alloc.
class HugeFloats {
public:
    explicit HugeFloats(size_t count);
    float* data() const { return floats_; }

private:
    struct Delete {
        void operator()(void* p) const { ::operator delete(p); }
    };
    std::unique_ptr<void, Delete> block_;
    float* floats_ = nullptr;
};

// [count] zero floats from the heap, on ordinary pages: the maps the scalar
// stages return and the zero-padded copy of a short signal. Running out of
// memory throws bad_alloc.
std::vector<float> zeroed_floats(size_t count);

// Whether a block of `bytes` asked of this module is refused as if memory
// had run out: then map_huge gives null, HugeFloats takes ordinary pages and
// then throws, zeroed_floats throws. Never, in the programs; the unit tests
// link their own definition (tests/refuse_blocks.h) to run the callers'
// ways out.
bool block_refused(size_t bytes);

}  // namespace pdcnn
