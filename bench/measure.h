// What the benchmarks measure with: CPU time, medians of rounds, and one
// core's memory read rate.
#pragma once

#include <time.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pdcnn::bench {

inline double cpu_seconds() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The median CPU seconds of one call of fn, over `repeats` rounds of calls
// lasting at least min_round seconds each (0: one call a round).
template <class Fn>
double median_seconds(Fn fn, int repeats = 7, double min_round = 0.05) {
    std::vector<double> per_call;
    for (int r = 0; r < repeats; r++) {
        size_t calls = 0;
        const double start = cpu_seconds();
        double now = start;
        do {
            fn();
            calls++;
            now = cpu_seconds();
        } while (now - start < min_round);
        per_call.push_back((now - start) / static_cast<double>(calls));
    }
    std::nth_element(per_call.begin(), per_call.begin() + per_call.size() / 2, per_call.end());
    return per_call[per_call.size() / 2];
}

// ORs every word of [x, x + n): a read the compiler cannot skip, in the
// widest vectors this processor has up to AVX2.
#if defined(__x86_64__)
[[gnu::target("avx2")]] inline uint64_t or_all_avx2(const uint64_t* x, size_t n) {
    uint64_t a[8] = {};
    for (size_t i = 0; i + 8 <= n; i += 8)
        for (int j = 0; j < 8; j++) a[j] |= x[i + j];
    return a[0] | a[1] | a[2] | a[3] | a[4] | a[5] | a[6] | a[7];
}
#endif
inline uint64_t or_all(const uint64_t* x, size_t n) {
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return or_all_avx2(x, n);
#endif
    uint64_t a[8] = {};
    for (size_t i = 0; i + 8 <= n; i += 8)
        for (int j = 0; j < 8; j++) a[j] |= x[i + j];
    return a[0] | a[1] | a[2] | a[3] | a[4] | a[5] | a[6] | a[7];
}

// Bytes per CPU second one core reads from memory: a buffer of `bytes`,
// far larger than the caches, read start to end (the median of 5 reads).
inline double read_bytes_per_second(size_t bytes) {
    std::vector<uint64_t> buffer(bytes / sizeof(uint64_t), 1);
    volatile uint64_t sink = 0;
    const double seconds = median_seconds([&] { sink = sink | or_all(buffer.data(), buffer.size()); }, 5, 0.0);
    return static_cast<double>(buffer.size() * sizeof(uint64_t)) / seconds;
}

}  // namespace pdcnn::bench
