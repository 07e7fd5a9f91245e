// The helper pool behind parallel_for (see parallel.h).
#include "parallel.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

namespace pdcnn {

namespace {

constexpr unsigned long kMostWorkers = 1024;  // PDCNN_WORKERS above this is ignored

}  // namespace

unsigned worker_count() {
    static const unsigned n = [] {
        if (const char* text = std::getenv("PDCNN_WORKERS")) {
            char* end = nullptr;
            const unsigned long asked = std::strtoul(text, &end, 10);
            if (end != text && *end == '\0' && asked >= 1 && asked <= kMostWorkers) {
                return static_cast<unsigned>(asked);
            }
        }
        return std::max(1u, std::thread::hardware_concurrency());
    }();
    return n;
}

namespace detail {

namespace {

// Starting a thread, or waking a sleeping one, costs tens of microseconds
// on these machines -- as much as a whole conv block's share -- so a thread
// that waits first checks for a while before it sleeps. This covers the
// gaps between the jobs of one run.
constexpr std::chrono::microseconds kSpin{200};

// Stack of a helper thread. Slices need little; the default (the stack
// limit, usually 8 MiB) would be address space that the plain build never
// takes, and under a memory limit the loader's and the run's buffers need it.
constexpr size_t kHelperStack = size_t{1} << 20;

// A moment's rest inside a busy wait, easing the core for its other
// hardware thread; nothing where the processor has no such hint.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __asm__ __volatile__("pause");
#elif defined(__aarch64__) || defined(__arm__)
    __asm__ __volatile__("yield");
#endif
}

// Polls ready() for up to kSpin: whether it came true.
template <class Ready>
bool spin_until(Ready ready) {
    const auto give_up = std::chrono::steady_clock::now() + kSpin;
    for (unsigned n = 1;; n++) {
        if (ready()) return true;
        cpu_relax();
        if (n % 64 == 0 && std::chrono::steady_clock::now() > give_up) return false;
    }
}

// One call of run_slices. Lives in the caller's frame: a thread that took
// one of its slices touches it last when it counts the slice finished.
struct Job {
    Slices slices;
    size_t count;
    size_t taken = 1;                 // slices handed out; slice 0 is the caller's (under the lock)
    std::atomic<size_t> finished{0};  // slices done; the caller returns when all are
    std::exception_ptr error;         // the first exception of a slice (under the lock)
    Job* next_open = nullptr;         // the list of jobs with slices left (under the lock)

    Job(size_t n, Slices s) : slices(s), count(n) {}
};

class Pool {
public:
    // Starts up to `helpers` threads; stops at the first the system refuses.
    explicit Pool(size_t helpers) {
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) != 0) return;
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_attr_setstacksize(&attr, kHelperStack);
        for (; helpers_ < helpers; helpers_++) {
            pthread_t thread;
            if (pthread_create(&thread, &attr, &Pool::serve, this) != 0) break;
        }
        pthread_attr_destroy(&attr);
    }

    size_t helpers() const { return helpers_; }

    void run(size_t count, Slices slices) {
        if (count == 0) return;
        Job job(count, slices);
        if (count > 1) {
            std::lock_guard<std::mutex> lock(mutex_);
            open(job);
        }
        for (size_t i = 1; i < count && i <= helpers_; i++) work_.notify_one();
        run_slice(job, 0);
        // Then whatever slices of this job no helper has taken yet.
        for (;;) {
            size_t w;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (job.taken == job.count) break;
                w = take(job);
            }
            run_slice(job, w);
        }
        // The slices that helpers took use this frame: wait for them.
        const auto all_done = [&] { return job.finished.load(std::memory_order_acquire) == count; };
        if (!spin_until(all_done)) {
            std::unique_lock<std::mutex> lock(mutex_);
            done_.wait(lock, all_done);
        }
        if (job.error) std::rethrow_exception(job.error);
    }

private:
    static void* serve(void* pool) {
        static_cast<Pool*>(pool)->serve();
        return nullptr;
    }

    void serve() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (!open_) {
                lock.unlock();
                spin_until([this] { return open_jobs_.load(std::memory_order_relaxed) != 0; });
                lock.lock();
                work_.wait(lock, [this] { return open_ != nullptr; });
            }
            Job& job = *open_;  // the newest: the innermost of nested calls
            const size_t w = take(job);
            lock.unlock();
            run_slice(job, w);
            lock.lock();
        }
    }

    // Both under the lock: puts a job on the open list; hands out its next
    // slice, taking the job off the list with its last.
    void open(Job& job) {
        job.next_open = open_;
        open_ = &job;
        open_jobs_.fetch_add(1, std::memory_order_relaxed);
    }
    size_t take(Job& job) {
        const size_t w = job.taken++;
        if (job.taken == job.count) {
            Job** link = &open_;
            while (*link != &job) link = &(*link)->next_open;
            *link = job.next_open;
            open_jobs_.fetch_sub(1, std::memory_order_relaxed);
        }
        return w;
    }

    void run_slice(Job& job, size_t w) {
        try {
            job.slices.call(job.slices.context, w);
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!job.error) job.error = std::current_exception();
        }
        const size_t count = job.count;
        // The last touch of the job: once all its slices are finished, its
        // caller may return at any moment.
        if (job.finished.fetch_add(1, std::memory_order_acq_rel) + 1 == count) {
            // The caller may be about to sleep.
            std::lock_guard<std::mutex> lock(mutex_);
            done_.notify_all();
        }
    }

    std::mutex mutex_;                    // guards the open list and the jobs' hand-out
    std::condition_variable work_;        // a job was opened
    std::condition_variable done_;        // a job's last slice finished
    Job* open_ = nullptr;                 // jobs with slices not yet taken, newest first
    std::atomic<size_t> open_jobs_{0};    // their number, for threads spinning without the lock
    size_t helpers_ = 0;
};

Pool& pool() {
    // Never destroyed: its helpers outlive main. Made in place, so that
    // starting the pool allocates nothing.
    alignas(Pool) static unsigned char storage[sizeof(Pool)];
    static Pool* const p = new (storage) Pool(worker_count() - 1);
    return *p;
}

}  // namespace

void run_slices(size_t count, Slices slices) { pool().run(count, slices); }

size_t pool_helpers() { return pool().helpers(); }

}  // namespace detail

}  // namespace pdcnn
