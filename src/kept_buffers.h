// Float buffers kept between calls: the signal buffers that a set of
// recordings is read into, call after call (a Dask worker classifies task
// after task). Fresh pages cost a fault and their zeroing every time -- for
// a task of 50 recordings as much CPU as reading them -- so up to
// kKeptBytes of given-back buffers wait here for the next call. Part of the
// allocator module: its blocks can be refused as huge_pages.h's can.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace pdcnn {

// A buffer of floats in a mapping of its own: address space and memory go
// back to the system when it is freed (heap blocks may stay with the
// process), and its pages are backed only once written.
struct UnmapFloats {
    size_t bytes = 0;
    void operator()(float* p) const;
};
using FloatBuffer = std::unique_ptr<float, UnmapFloats>;

// How much of given-back buffers is kept (about sixteen signal buffers).
constexpr size_t kKeptBytes = size_t{84} << 20;

// Up to n buffers of `floats` floats each, kept ones of that size first,
// the rest made (their contents unspecified). Fewer
// when memory runs short, but at least `at_least`: std::bad_alloc when not
// even those can be had.
std::vector<FloatBuffer> take_buffers(size_t floats, size_t n, size_t at_least);

// Puts buffers of `floats` floats back for the next take_buffers, as many
// as kKeptBytes allows (buffers of another size kept are freed first); the
// rest are freed. buffers is left empty.
void give_back_buffers(size_t floats, std::vector<FloatBuffer>& buffers);

}  // namespace pdcnn
