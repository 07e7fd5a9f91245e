// Splitting independent work across the machine's cores.
//
// A fixed pool of helper threads, started once when the first work is
// split, runs the slices of every parallel_for beside the calling thread.
// Callers never wait for a particular helper, only for slices that some
// thread has taken and is running, so the pool is correct with any number
// of helpers -- none at all when the system refuses threads -- and when
// parallel_for is called from several threads at once or from inside a
// slice.
#pragma once

#include <algorithm>
#include <cstddef>

namespace pdcnn {

// Worker threads used by the fast kernels and the loader (at least 1): the
// machine's hardware threads, or PDCNN_WORKERS from the environment when it
// holds a whole number from 1 to 1024 (tests run with more workers than the
// machine has cores). Read once.
unsigned worker_count();

namespace detail {

// Slices of one parallel_for: call(context, w) runs slice w.
struct Slices {
    void* context;
    void (*call)(void* context, size_t w);
};

// Runs every slice w in [0, count) exactly once and returns when all are
// done: slice 0 on the calling thread, the others on whichever thread takes
// them first, the caller included. When slices throw, the rest still run,
// and the first exception is rethrown here; none escapes a helper thread.
// Allocates nothing.
void run_slices(size_t count, Slices slices);

// Helper threads in the pool, starting it if need be: worker_count() - 1,
// or fewer when the system would not start more.
size_t pool_helpers();

}  // namespace detail

// A caller's worker limit: `workers`, or worker_count() for 0.
inline size_t workers_or_default(size_t workers) { return workers ? workers : worker_count(); }

// Runs fn(begin, end) over [0, count) in up to max_workers contiguous
// slices (0: worker_count()), the calling thread taking the first. Each
// index is visited exactly once, so results that depend only on their own
// index come out the same whatever the split and whichever thread runs a
// slice.
template <class Fn>
void parallel_for(size_t count, size_t max_workers, Fn fn) {
    const size_t workers = std::min<size_t>(workers_or_default(max_workers), count);
    if (workers <= 1) {
        if (count) fn(size_t{0}, count);
        return;
    }
    struct Split {
        Fn& fn;
        size_t count, workers;
    } split{fn, count, workers};
    detail::run_slices(workers, {&split, [](void* context, size_t w) {
                                     Split& s = *static_cast<Split*>(context);
                                     s.fn(s.count * w / s.workers, s.count * (w + 1) / s.workers);
                                 }});
}

// parallel_for over up to worker_count() slices.
template <class Fn>
void parallel_for(size_t count, Fn fn) {
    parallel_for(count, 0, fn);
}

}  // namespace pdcnn
