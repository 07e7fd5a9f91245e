// Splitting independent work across the machine's cores.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace pdcnn {

// Worker threads used by the fast kernels and the loader (at least 1).
inline unsigned worker_count() {
    static const unsigned n = [] {
        if (const char* text = std::getenv("PDCNN_WORKERS")) {
            char* end = nullptr;
            const unsigned long asked = std::strtoul(text, &end, 10);
            if (end != text && *end == '\0' && asked >= 1 && asked <= 1024) return static_cast<unsigned>(asked);
        }
        return std::max(1u, std::thread::hardware_concurrency());
    }();
    return n;
}

namespace detail {

// Tells the core that this thread is spinning, where the processor has a
// way to say so.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Waits until ready() holds, first spinning for up to spin, then sleeping
// on wake (whose notifier holds mutex when it makes ready() true).
template <class Ready>
void await(Ready ready, std::mutex& mutex, std::condition_variable& wake,
           std::chrono::microseconds spin) {
    const auto give_up = std::chrono::steady_clock::now() + spin;
    for (unsigned n = 1; !ready(); n++) {
        spin_pause();
        if (n % 64 == 0 && std::chrono::steady_clock::now() > give_up) {
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait(lock, ready);
            return;
        }
    }
}

// Helper threads that stay between calls. Starting a thread, or waking a
// sleeping one, costs tens of microseconds on these machines -- as much as
// a whole conv block's share -- so a helper that has just finished spins a
// little while for the next job before it goes to sleep.
class Team {
public:
    // Runs slice(w) for w in [0, workers): 0 on the calling thread, the rest
    // on helpers; returns when all are done. False, with nothing run, when
    // the team is already at work (a parallel_for inside another, or from
    // another thread) -- the caller then does without it.
    bool run(size_t workers, const std::function<void(size_t)>& slice) {
        std::unique_lock<std::mutex> busy(busy_, std::try_to_lock);
        if (!busy) return false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            while (helpers_ + 1 < workers) {
                std::thread(&Team::serve, this, ++helpers_).detach();
            }
            slice_ = &slice;
            workers_ = workers;
            // Every helper answers every job, also one it has no slice of:
            // none may still be reading these fields when the next job
            // writes them.
            unfinished_.store(helpers_);
            job_.fetch_add(1, std::memory_order_release);
        }
        wake_.notify_all();
        struct WaitForHelpers {  // also when slice(0) throws: they use the caller's frame
            Team* team;
            ~WaitForHelpers() {
                await([this] { return team->unfinished_.load(std::memory_order_acquire) == 0; },
                      team->mutex_, team->done_, kSpin);
            }
        } wait{this};
        slice(0);
        return true;
    }

private:
    static constexpr std::chrono::microseconds kSpin{200};  // covers the gaps inside a run

    void serve(size_t w) {
        uint64_t seen = 0;
        for (;;) {
            await([&] { return job_.load(std::memory_order_acquire) != seen; }, mutex_, wake_, kSpin);
            seen = job_.load(std::memory_order_acquire);
            if (w < workers_) (*slice_)(w);
            if (unfinished_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                std::lock_guard<std::mutex> lock(mutex_);
                done_.notify_one();
            }
        }
    }

    std::mutex busy_;   // held for a whole run()
    std::mutex mutex_;  // guards sleeping and the job's fields
    std::condition_variable wake_, done_;
    const std::function<void(size_t)>* slice_ = nullptr;
    size_t helpers_ = 0, workers_ = 0;
    std::atomic<size_t> unfinished_{0};
    std::atomic<uint64_t> job_{0};
};

inline Team& team() {
    static Team* t = new Team;  // never destroyed: its threads outlive main
    return *t;
}

}  // namespace detail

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
    const std::function<void(size_t)> slice = [&](size_t w) {
        fn(count * w / workers, count * (w + 1) / workers);
    };
    if (detail::team().run(workers, slice)) return;
    std::vector<std::thread> threads;  // the team is busy: threads of our own
    threads.reserve(workers - 1);
    for (size_t w = 1; w < workers; ++w) threads.emplace_back(slice, w);
    slice(0);
    for (std::thread& t : threads) t.join();
}

}  // namespace pdcnn
