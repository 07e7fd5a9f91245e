// The text loader's files and entries, the plain fgets + strtof loop, and
// the choice between it and the block reader (block_reader.cpp).
#include "entry_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

#include "decimal_parse.h"
#include "load_sink.h"
#include "fp_rules.h"

namespace pdcnn {

// ---------------------------------------------------------------------------
// Files

// The status is looked at only when fstat filled it in.
int reading_error(int fstat_result, int fstat_errno, const struct stat& st) {
    if (fstat_result != 0) return fstat_errno;
    return S_ISDIR(st.st_mode) ? EISDIR : 0;
}

FILE* open_for_reading(const char* path) {
    FILE* f = std::fopen(path, "r");
    if (!f) return nullptr;
    struct stat st;
    const int fstat_result = fstat(fileno(f), &st);
    if (const int error = reading_error(fstat_result, errno, st)) {
        std::fclose(f);
        errno = error;
        return nullptr;
    }
    return f;
}

// ---------------------------------------------------------------------------
// Entries

size_t entry_length(const char* p, size_t avail, bool at_end) {
    const size_t span = std::min(avail, kEntryMax);
    if (const void* nl = std::memchr(p, '\n', span)) return static_cast<const char*>(nl) - p + 1;
    return span == kEntryMax || at_end ? span : 0;
}

// ---------------------------------------------------------------------------
// The plain loader

LoadCounts load_values_scalar(FILE* f, float* array, uint32_t capacity, const LoadEcho* echo, ReadTo read_to) {
    detail::Sink sink{array, capacity, echo, {}, read_to == ReadTo::end};
    char entry[kEntryMax + 1];
    bool line_start = true;
    while (!sink.done()) {
        // No NUL before fgets: the last NUL after it is the one fgets put
        // after the entry (at kEntryMax only after an entry of kEntryMax
        // bytes), and an earlier one is the entry's own.
        std::memset(entry, 1, sizeof entry);
        if (!std::fgets(entry, sizeof entry, f)) break;
        const size_t terminator = static_cast<size_t>(static_cast<const char*>(memrchr(entry, '\0', sizeof entry)) - entry);
        if (std::strlen(entry) < terminator) sink.nul();
        const bool cut = entry[kEntryMax] == '\0' && entry[kEntryMax - 1] != '\n';  // the line goes on
        if (cut && line_start) sink.long_line();
        const bool first_of_line = line_start;
        line_start = !cut;
        char* end = nullptr;
        const float v = std::strtof(entry, &end);
        if (end == entry) {
            sink.bad(entry);
            continue;
        }
        if (first_of_line && !detail::only_blanks(end, entry + sizeof entry)) sink.extra_text();
        sink.store(v);
    }
    return sink.finish();
}

LoadCounts load_values(FILE* f, float* array, uint32_t capacity, const LoadEcho* echo, ReadTo read_to) {
    return load_values_fast(f, array, capacity, echo, kLoaderWindow, read_to);
}

}  // namespace pdcnn
