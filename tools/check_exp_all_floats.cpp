// check_exp_all_floats: checks that exp_float(x) is e^x correctly rounded to
// float, for every one of the 2^32 float bit patterns, against MPFR.
//
// MPFR is asked only where the answer can change. e^x is increasing and
// rounding to nearest is monotonic, so the correctly rounded results are
// non-decreasing along the floats in order of value: where MPFR gives the
// same float at both ends of a run of inputs, that float is the correct
// result for every input in between. Runs are halved until their ends agree
// or meet, and exp_float is compared on every input. NaN inputs must give a
// NaN.
//
// Also counts the inputs where this machine's expf (the C library's) gives
// another float, shows the first of them and, given a file name, writes them
// all there. Runs on all cores for some minutes, printing its progress;
// exits with status 1 if exp_float is wrong anywhere.
//
//     check_exp_all_floats [LIBC_DIFFERENCES_FILE]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "exp_float.h"
#include "float_bits.h"
#include "mpfr_exp.h"
#include "parallel.h"

namespace {

using pdcnn::bits;
using pdcnn::from_bits;

// The non-NaN floats in order of value: -inf ... -0, +0 ... +inf.
constexpr uint64_t kNegatives = 0x7f800001;  // -0 .. -inf
constexpr uint64_t kOrdered = 2 * kNegatives;
constexpr uint64_t kChunk = uint64_t{1} << 20;
constexpr uint64_t kChunks = (kOrdered + kChunk - 1) / kChunk;
constexpr int kShown = 20;  // mismatches printed in full

uint32_t ordered_pattern(uint64_t i) {
    return i < kNegatives ? static_cast<uint32_t>(0xff800000u - i) : static_cast<uint32_t>(i - kNegatives);
}

std::atomic<uint64_t> g_next_chunk{0}, g_chunks_done{0}, g_mismatches{0}, g_mpfr_calls{0}, g_nans{0};
std::mutex g_print;
std::vector<std::pair<uint32_t, uint32_t>> g_libc_differs;  // input, correct result

// e^x correctly rounded to float (subnormals and overflow included), with
// the MPFR calls counted.
struct Reference {
    pdcnn::MpfrExp exp;
    uint64_t calls = 0;
    ~Reference() { g_mpfr_calls += calls; }
    uint32_t exp_bits(uint32_t pattern) {
        calls++;
        return exp(from_bits(pattern));
    }
};

void compare(uint32_t pattern, uint32_t correct) {
    const float x = from_bits(pattern);
    const uint32_t mine = bits(pdcnn::exp_float(x));
    const uint32_t libc = bits(std::exp(x));
    if (mine == correct && libc == correct) return;
    std::lock_guard<std::mutex> lock(g_print);
    if (libc != correct) g_libc_differs.emplace_back(pattern, correct);
    if (mine != correct && g_mismatches++ < kShown)
        std::printf("MISMATCH x=%08" PRIx32 " (%a): exp_float %08" PRIx32 ", correct %08" PRIx32 "\n", pattern,
                    static_cast<double>(x), mine, correct);
}

// Checks the ordered inputs a < i < b, given the correct results at a and b.
void check_between(Reference& ref, uint64_t a, uint32_t at_a, uint64_t b, uint32_t at_b) {
    if (b - a < 2) return;
    if (at_a == at_b) {
        for (uint64_t i = a + 1; i < b; i++) compare(ordered_pattern(i), at_a);
        return;
    }
    const uint64_t m = a + (b - a) / 2;
    const uint32_t at_m = ref.exp_bits(ordered_pattern(m));
    compare(ordered_pattern(m), at_m);
    check_between(ref, a, at_a, m, at_m);
    check_between(ref, m, at_m, b, at_b);
}

void check_chunks() {
    Reference ref;
    for (uint64_t c; (c = g_next_chunk++) < kChunks;) {
        const uint64_t first = c * kChunk, last = std::min(kOrdered, first + kChunk) - 1;
        const uint32_t at_first = ref.exp_bits(ordered_pattern(first));
        const uint32_t at_last = ref.exp_bits(ordered_pattern(last));
        compare(ordered_pattern(first), at_first);
        compare(ordered_pattern(last), at_last);
        check_between(ref, first, at_first, last, at_last);
        const uint64_t done = ++g_chunks_done;
        if (done % 256 == 0) {
            std::lock_guard<std::mutex> lock(g_print);
            std::printf("%5.1f%% checked, %" PRIu64 " mismatches\n", 100.0 * done / kChunks, g_mismatches.load());
            std::fflush(stdout);
        }
    }
}

void check_nans() {
    for (uint32_t u = 0x7f800001u; u <= 0x7fffffffu; u++) {
        for (uint32_t sign : {0u, 0x80000000u}) {
            const float x = from_bits(u | sign);
            g_nans++;
            if (!std::isnan(pdcnn::exp_float(x)) && g_mismatches++ < kShown)
                std::printf("MISMATCH x=%08" PRIx32 ": exp_float of a NaN is not a NaN\n", u | sign);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const auto start = std::chrono::steady_clock::now();
    std::printf("checking exp_float on all 2^32 float patterns against MPFR %s on %u threads\n",
                mpfr_get_version(), pdcnn::worker_count());
    std::fflush(stdout);
    pdcnn::parallel_for(pdcnn::worker_count(), [](size_t, size_t) { check_chunks(); });
    check_nans();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::sort(g_libc_differs.begin(), g_libc_differs.end());
    std::printf("this machine's expf differs from the correctly rounded result on %zu inputs%s\n",
                g_libc_differs.size(), g_libc_differs.empty() ? "" : ", the first:");
    FILE* list = argc > 1 ? std::fopen(argv[1], "w") : nullptr;
    for (size_t i = 0; i < g_libc_differs.size(); i++) {
        const uint32_t u = g_libc_differs[i].first;
        const float x = from_bits(u);
        char line[128];
        std::snprintf(line, sizeof line, "x=%08" PRIx32 " (%.9g): expf %08" PRIx32 ", correct %08" PRIx32 "\n", u,
                      static_cast<double>(x), bits(std::exp(x)), g_libc_differs[i].second);
        if (i < kShown) std::printf("  %s", line);
        if (list) std::fputs(line, list);
    }
    if (list) std::fclose(list);
    std::printf("%" PRIu64 " ordered inputs and %" PRIu64 " NaNs checked with %" PRIu64
                " MPFR calls: %" PRIu64 " mismatches, %.0f s\n",
                kOrdered, g_nans.load(), g_mpfr_calls.load(), g_mismatches.load(), seconds);
    return g_mismatches == 0 ? 0 : 1;
}
