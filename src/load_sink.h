// Where a load's values go. Both loaders hand every value and every bad
// entry, in file order, to a Sink, which stores, counts and echoes them:
// so the two give the same echo calls, whatever pieces the fast one stores
// values in. Internal to the text loader.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "entry_reader.h"

namespace pdcnn {
namespace detail {

struct Sink {
    float* array;
    uint32_t capacity;
    const LoadEcho* echo;
    LoadCounts counts;
    bool to_end = false;    // ReadTo::end: a full array only counts what follows
    uint32_t reported = 0;  // the count the last progress call went to

    bool full() const { return counts.values == capacity; }
    bool done() const { return full() && !to_end; }
    // How many more values a slice may parse before it stops.
    uint32_t wanted() const { return to_end ? UINT32_MAX : capacity - counts.values; }

    void report(uint32_t to) {
        if (to <= reported) return;
        if (echo && echo->progress) echo->progress(echo->context, reported, to);
        reported = to;
    }

    void store(float v) {
        if (full()) {
            ++counts.values_beyond;
            return;
        }
        array[counts.values++] = v;
        if (counts.values % kProgressStep == 0) report(counts.values);
    }

    // Stores values up to the capacity.
    void store(const float* values, size_t n) {
        if (to_end) counts.values_beyond += n - std::min<size_t>(n, capacity - counts.values);  // else unread
        n = std::min<size_t>(n, capacity - counts.values);
        if (n == 0) return;
        std::memcpy(array + counts.values, values, n * sizeof(float));
        const uint64_t to = counts.values + n;
        for (uint64_t m = (counts.values / kProgressStep + 1) * uint64_t{kProgressStep}; m <= to; m += kProgressStep)
            report(static_cast<uint32_t>(m));
        counts.values = static_cast<uint32_t>(to);
    }

    // text: the entry's bytes, NUL-terminated.
    void bad(const char* text) {
        if (full()) return;  // past the capacity only values are counted
        ++counts.bad_entries;
        report(counts.values);
        if (echo && echo->bad_entry) echo->bad_entry(echo->context, counts.values + 1, text);
    }

    void long_line() {
        if (!full()) ++counts.long_lines;
    }
    void extra_text() {
        if (!full()) ++counts.extra_text_lines;
    }
    void nul() { ++counts.nul_entries; }

    LoadCounts finish() {
        report(counts.values);
        return counts;
    }
};

}  // namespace detail
}  // namespace pdcnn
