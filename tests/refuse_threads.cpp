// Loaded with LD_PRELOAD, makes thread creation fail as it does at a
// process limit (ulimit -u): pthread_create starts the first
// PDCNN_TEST_THREADS threads (default 0) and refuses every later one with
// EAGAIN.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                              void* (*start)(void*), void* arg) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    static std::atomic<long> allowed{[] {
        const char* text = std::getenv("PDCNN_TEST_THREADS");
        return text ? std::atol(text) : 0L;
    }()};
    if (allowed.fetch_sub(1) <= 0) return EAGAIN;
    return real(thread, attr, start, arg);
}
