// Text recordings at the parser's floor: how fast one core turns "%.18e"
// text (one value per line, as savetxt and the demo generator write it)
// into floats, beside a strtof loop over the same text and the rate one
// core reads memory, all in one run.
//
//     bench_text_parse [VALUES]      (default 4,000,000 values, about 100 MB)
//
// Figures, each the median of 5 rounds of CPU time on one core:
//  - loader: load_values on a file of that text (in the page cache), on one
//    worker: the file's read, the entry split and the parse, as pdcnn loads
//    a recording;
//  - entry parser: parse_plain_decimal over the text in memory, entry after
//    entry (parse_entry for what it leaves);
//  - strtof loop: strtof over the same text in memory;
//  - line scan: memchr for each line's end over the same text, the least
//    any reader of lines does;
//  - memory read: one core reading a buffer larger than the last-level cache.
// Every value of the loader and the entry parser is checked against
// strtof's bits; the program exits 1 on any difference.
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "entry_reader.h"
#include "measure.h"

using namespace pdcnn;

namespace {

// The median CPU seconds of five calls of fn.
template <class Fn>
double median_of_5(Fn fn) {
    return bench::median_seconds(fn, 5, 0.0);
}

void print_uptime(const char* when) {
    std::printf("load %s: ", when);
    std::fflush(stdout);
    if (std::system("uptime") != 0) std::printf("(uptime failed)\n");
}

// A recording's values as text: mostly small noise, some discharge pulses,
// a few exact zeros; "%.18e\n" of each float, as the demo generator writes.
std::string recording_text(size_t count) {
    std::string text;
    text.reserve(count * 27);
    uint64_t state = 1;
    auto uniform = [&state] {  // splitmix64 to [0, 1)
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return static_cast<double>((z ^ (z >> 31)) >> 11) * 0x1p-53;
    };
    char line[64];
    for (size_t i = 0; i < count; ++i) {
        const double u = uniform();
        float v = static_cast<float>((uniform() + uniform() + uniform() - 1.5) * 0.02);
        if (u < 0.01) v = static_cast<float>((uniform() - 0.5) * 4.0);  // a pulse
        if (u > 0.99) v = 0.0f;
        const int n = std::snprintf(line, sizeof line, "%.18e\n", static_cast<double>(v));
        text.append(line, static_cast<size_t>(n));
    }
    return text;
}

// The entry parser alone, entry after entry, as a block's slice is parsed.
size_t parse_entries(const char* p, const char* end, float* out) {
    size_t count = 0;
    while (p < end) {
        float v;
        const char* limit = std::min(end, p + kEntryMax);
        size_t n = parse_plain_decimal(p, limit, v);
        if (n && p + n < end && p[n] == '\n') {
            out[count++] = v;
            p += n + 1;
            continue;
        }
        n = entry_length(p, static_cast<size_t>(end - p), true);
        if (parse_entry(p, p + n, v)) out[count++] = v;
        p += n;
    }
    return count;
}

size_t strtof_loop(const char* p, float* out) {
    size_t count = 0;
    for (char* e;; p = e) {
        const float v = std::strtof(p, &e);
        if (e == p) return count;
        out[count++] = v;
    }
}

// Finds each line's end and nothing more: the parser's floor.
size_t line_scan(const char* p, const char* end) {
    size_t lines = 0;
    for (const void* nl; p < end && (nl = std::memchr(p, '\n', static_cast<size_t>(end - p))); ++lines)
        p = static_cast<const char*>(nl) + 1;
    return lines;
}

// The read rate on a buffer of twice the last-level cache, 256 MiB to 1 GiB.
double read_rate(size_t& bytes) {
    const long l3 = sysconf(_SC_LEVEL3_CACHE_SIZE);
    bytes = std::clamp<size_t>(l3 > 0 ? 2 * static_cast<size_t>(l3) : 0, size_t{256} << 20, size_t{1} << 30);
    return bench::read_bytes_per_second(bytes);
}

size_t differences(const std::vector<float>& a, const std::vector<float>& b, size_t count) {
    size_t n = 0;
    for (size_t i = 0; i < count; ++i) n += std::memcmp(&a[i], &b[i], sizeof(float)) != 0;
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t values = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 4000000;
    if (values == 0 || values > UINT32_MAX) {
        std::fprintf(stderr, "usage: bench_text_parse [VALUES]   (1 to 4294967295)\n");
        return 2;
    }
    setenv("PDCNN_WORKERS", "1", 1);  // the loader on the calling thread alone: one core's rate
    print_uptime("before");
    const std::string text = recording_text(values);
    const double gb = static_cast<double>(text.size()) / 1e9;

    char path[] = "/tmp/bench_text_parse_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        std::fprintf(stderr, "bench_text_parse: cannot write %s\n", path);
        return 2;
    }
    close(fd);

    std::vector<float> loaded(values), parsed(values), reference(values);
    uint32_t loaded_count = 0;
    const double loader = median_of_5([&] {
        FILE* f = std::fopen(path, "r");
        loaded_count = f ? load_values(f, loaded.data(), static_cast<uint32_t>(values), nullptr).values : 0;
        if (f) std::fclose(f);
    });
    std::remove(path);
    size_t parsed_count = 0, strtof_count = 0;
    const double parser = median_of_5([&] { parsed_count = parse_entries(text.data(), text.data() + text.size(), parsed.data()); });
    const double strtof_time = median_of_5([&] { strtof_count = strtof_loop(text.c_str(), reference.data()); });
    size_t lines = 0;
    const double scan = median_of_5([&] { lines = line_scan(text.data(), text.data() + text.size()); });
    size_t read_bytes = 0;
    const double read = read_rate(read_bytes);

    std::printf("%zu values of \"%%.18e\\n\" text, %.1f MB; medians of 5 rounds of CPU time, one core\n", values,
                gb * 1e3);
    std::printf("  loader (file in page cache) %7.2f GB/s  %6.1f ns/value\n", gb / loader, loader / values * 1e9);
    std::printf("  entry parser (in memory)    %7.2f GB/s  %6.1f ns/value\n", gb / parser, parser / values * 1e9);
    std::printf("  strtof loop (in memory)     %7.2f GB/s  %6.1f ns/value\n", gb / strtof_time,
                strtof_time / values * 1e9);
    std::printf("  line scan (in memory)       %7.2f GB/s  %6.1f ns/value\n", gb / scan, scan / values * 1e9);
    std::printf("  memory read (%zu MiB)      %7.2f GB/s\n", read_bytes >> 20, read / 1e9);
    std::printf("  loader / strtof %.1fx; loader at %.0f %% of the line scan's rate, %.0f %% of the read rate\n",
                strtof_time / loader, 100.0 * scan / loader, 100.0 * (gb / loader) / (read / 1e9));
    print_uptime("after");

    const size_t bad = (loaded_count != values) + (parsed_count != values) + (strtof_count != values) + (lines != values) +
                       differences(loaded, reference, values) + differences(parsed, reference, values);
    if (bad) {
        std::printf("MISMATCH: %zu values differ from strtof's (counts %" PRIu32 ", %zu, %zu)\n", bad, loaded_count,
                    parsed_count, strtof_count);
        return 1;
    }
    std::printf("every value equals strtof's, bit for bit\n");
    return 0;
}
