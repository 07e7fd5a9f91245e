// check_parser_all_floats: prints every one of the 2^32 float bit patterns
// as a user's export might -- "%.9g", and "%.18e" as numpy's savetxt writes
// float32 data -- parses each text with the loader's entry parser, and with
// its quick path followed by more of a file, and compares both with strtof:
// the bits, and for the quick path the bytes it takes. NaNs are compared as
// strtof gives them. Runs on all cores for some minutes, printing its
// progress; exits with status 1 if any text parses differently.
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "entry_reader.h"
#include "float_bits.h"
#include "parallel.h"

namespace {

using pdcnn::bits;
using pdcnn::from_bits;

constexpr uint64_t kPatterns = uint64_t{1} << 32;
constexpr uint64_t kChunk = uint64_t{1} << 22;  // patterns per unit of work
constexpr uint64_t kChunks = kPatterns / kChunk;
constexpr int kShown = 20;  // mismatches printed in full

std::atomic<uint64_t> g_next_chunk{0}, g_chunks_done{0}, g_mismatches{0};
std::mutex g_print;

void report(uint32_t pattern, const char* text, const char* what, bool ok, float value, size_t bytes, bool slow_ok,
            float slow, size_t slow_bytes) {
    std::lock_guard<std::mutex> lock(g_print);
    if (g_mismatches++ < kShown)
        std::printf("MISMATCH %08" PRIx32 " \"%s\": %s %d %08" PRIx32 " (%zu bytes), strtof %d %08" PRIx32
                    " (%zu bytes)\n",
                    pattern, text, what, ok, bits(value), bytes, slow_ok, bits(slow), slow_bytes);
}

void check_text(uint32_t pattern, const char* format) {
    char text[96];
    const int n = std::snprintf(text, sizeof text, format, static_cast<double>(from_bits(pattern)));
    char* end = nullptr;
    const float slow = std::strtof(text, &end);
    const bool slow_ok = end != text;
    const size_t slow_bytes = static_cast<size_t>(end - text);

    float fast = 0;
    const bool fast_ok = pdcnn::parse_entry(text, text + n, fast);
    if (fast_ok != slow_ok || (slow_ok && bits(fast) != bits(slow)))
        report(pattern, text, "parse_entry", fast_ok, fast, 0, slow_ok, slow, slow_bytes);

    // The quick path reads on into the file's next line, as in a block.
    std::snprintf(text + n, sizeof text - n, "\n-7.500000000000000000e-01\n");
    float quick = 0;
    const size_t bytes = pdcnn::parse_plain_decimal(text, text + std::strlen(text), quick);
    text[n] = '\0';
    if (bytes != 0 && (!slow_ok || bytes != slow_bytes || bits(quick) != bits(slow)))
        report(pattern, text, "parse_plain_decimal", true, quick, bytes, slow_ok, slow, slow_bytes);
}

void check(uint32_t pattern) {
    check_text(pattern, "%.9g");
    check_text(pattern, "%.18e");
}

void check_chunks() {
    for (uint64_t c; (c = g_next_chunk++) < kChunks;) {
        for (uint64_t u = c * kChunk; u < (c + 1) * kChunk; ++u) check(static_cast<uint32_t>(u));
        const uint64_t done = ++g_chunks_done;
        if (done % 64 == 0) {
            std::lock_guard<std::mutex> lock(g_print);
            std::printf("%5.1f%% checked, %" PRIu64 " mismatches\n", 100.0 * done / kChunks, g_mismatches.load());
            std::fflush(stdout);
        }
    }
}

}  // namespace

int main() {
    const auto start = std::chrono::steady_clock::now();
    std::printf("checking all %" PRIu64 " float patterns printed with %%.9g and %%.18e on %u threads\n", kPatterns,
                pdcnn::worker_count());
    std::fflush(stdout);
    pdcnn::parallel_for(pdcnn::worker_count(), [](size_t, size_t) { check_chunks(); });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%" PRIu64 " patterns checked, %" PRIu64 " mismatches, %.0f s\n", kPatterns, g_mismatches.load(),
                seconds);
    return g_mismatches == 0 ? 0 : 1;
}
