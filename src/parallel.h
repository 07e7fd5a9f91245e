// Splitting independent work across the machine's cores.
#pragma once

#include <algorithm>
#include <cstddef>
#include <thread>
#include <vector>

namespace pdcnn {

// Worker threads used by the fast kernels and the loader (at least 1).
inline unsigned worker_count() {
    static const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    return n;
}

// Runs fn(begin, end) over [0, count) in up to worker_count() contiguous
// slices, one per thread, the calling thread taking the first. Each index
// is visited exactly once, so results that depend only on their own index
// come out the same whatever the split.
template <class Fn>
void parallel_for(size_t count, Fn fn) {
    const size_t workers = std::min<size_t>(worker_count(), count);
    if (workers <= 1) {
        if (count) fn(size_t{0}, count);
        return;
    }
    std::vector<std::thread> threads;
    threads.reserve(workers - 1);
    for (size_t w = 1; w < workers; ++w)
        threads.emplace_back(fn, count * w / workers, count * (w + 1) / workers);
    fn(size_t{0}, count / workers);
    for (std::thread& t : threads) t.join();
}

}  // namespace pdcnn
