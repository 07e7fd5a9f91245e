// Float buffers kept between calls.
#include "kept_buffers.h"

#include <mutex>
#include <new>

#include <sys/mman.h>

#include "huge_pages.h"

namespace pdcnn {

namespace {

// Guards g_shelf_floats and g_shelf together: take_buffers and give_back_buffers read and change
// both only while holding it.
std::mutex g_shelf_lock;
size_t g_shelf_floats = 0;              // the size of the buffers kept
std::vector<FloatBuffer> g_shelf;       // [at most kKeptBytes / their size]

}  // namespace

void UnmapFloats::operator()(float* p) const { munmap(p, bytes); }

std::vector<FloatBuffer> take_buffers(size_t floats, size_t n, size_t at_least) {
    std::vector<FloatBuffer> out;
    out.reserve(n);
    {
        std::lock_guard<std::mutex> hold(g_shelf_lock);
        // The shelf holds buffers of one size only, so a request for another size takes nothing
        // from it and maps every buffer fresh.
        while (out.size() < n && g_shelf_floats == floats && !g_shelf.empty()) {
            out.push_back(std::move(g_shelf.back()));
            g_shelf.pop_back();
        }
    }
    while (out.size() < n) {
        const size_t bytes = floats * sizeof(float);
        // A refused block is treated like a failed mmap, so a test can reach the short-handed path
        // below.
        void* p = block_refused(bytes) ? MAP_FAILED
                                       : mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // The first failure stops the mapping; the shortfall is judged only against at_least.
        if (p == MAP_FAILED) break;
        out.emplace_back(static_cast<float*>(p), UnmapFloats{bytes});
    }
    if (out.size() < at_least) {
        // Buffers already taken or mapped go onto the shelf before the throw, so none are lost.
        give_back_buffers(floats, out);
        throw std::bad_alloc();
    }
    return out;
}

void give_back_buffers(size_t floats, std::vector<FloatBuffer>& buffers) {
    // The shelf's limit in buffers: for 1,300,000 floats (5,200,000 bytes), 88,080,384 / 5,200,000
    // gives 16. Zero floats keeps none and avoids dividing by zero.
    const size_t most = floats ? kKeptBytes / (floats * sizeof(float)) : 0;
    std::vector<FloatBuffer> freed;  // freed after the lock is let go
    {
        std::lock_guard<std::mutex> hold(g_shelf_lock);
        // A new size empties the shelf into freed, whose buffers are unmapped when it is destroyed
        // after the lock is released.
        if (g_shelf_floats != floats) {
            freed.swap(g_shelf);
            g_shelf_floats = floats;
        }
        // Null buffers are skipped; those past the limit stay in buffers and are unmapped by the
        // clear below.
        for (FloatBuffer& b : buffers)
            if (b && g_shelf.size() < most) g_shelf.push_back(std::move(b));
    }
    buffers.clear();
}

}  // namespace pdcnn
