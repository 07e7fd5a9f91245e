// Stand-in for the store's load_values until it is available: the same
// contract, on the plain fgets + strtof rule.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "entry_reader.h"

namespace pdcnn {

struct LoadCounts {
    uint32_t values = 0;
    uint32_t bad_entries = 0;
    uint32_t long_lines = 0;
};
struct LoadEcho;

inline LoadCounts load_values(FILE* f, float* array, uint32_t capacity, const LoadEcho*) {
    LoadCounts c;
    char entry[kEntryMax + 1];
    bool line_start = true;
    while (c.values < capacity && std::fgets(entry, sizeof entry, f)) {
        const size_t n = std::strlen(entry);
        const bool ends_line = n > 0 && entry[n - 1] == '\n';
        if (line_start && n == kEntryMax && !ends_line) ++c.long_lines;
        line_start = ends_line;
        char* end = nullptr;
        const float v = std::strtof(entry, &end);
        if (end == entry) {
            ++c.bad_entries;
            continue;
        }
        array[c.values++] = v;
    }
    return c;
}

}  // namespace pdcnn
