// The entry parser: the quick path's public form, and the forms it leaves
// to from_chars and strtof.
#include "decimal_parse.h"

#include <algorithm>
#include <charconv>

#include "entry_reader.h"
#include "fp_rules.h"

namespace pdcnn {
namespace detail {

namespace {

// The form from_chars reads exactly as strtof does: a plain decimal number
// at the very start of the entry. strtof also skips leading blanks, takes a
// '+', hexadecimal, inf and nan (with payloads); from_chars takes none of
// them, and would read "0x1p3" as a lone 0.
bool starts_plain_decimal(const char* p, const char* last) {
    if (p < last && *p == '-') ++p;
    if (p == last) return false;
    if (*p == '.') return p + 1 < last && is_digit(p[1]);
    if (!is_digit(*p)) return false;
    return !(*p == '0' && p + 1 < last && (p[1] == 'x' || p[1] == 'X'));
}

// strtof itself, on a NUL-terminated copy: the text ends at the first NUL.
bool parse_with_strtof(const char* first, const char* last, float& value) {
    char text[kEntryMax + 1];
    const size_t n = std::min(static_cast<size_t>(last - first), kEntryMax);
    std::memcpy(text, first, n);
    text[n] = '\0';
    char* end = nullptr;
    const float v = std::strtof(text, &end);
    if (end == text) return false;
    value = v;
    return true;
}

}  // namespace

// What the quick path leaves, and any text: from_chars rounds the decimal
// to single precision directly and correctly, as glibc's strtof does, so
// wherever it succeeds on the plain form the two agree bit for bit. It
// reports values that round to infinity or to zero as out of range and
// leaves them to strtof, which gives them their value. A NUL byte stops
// from_chars like any other non-digit.
bool parse_other_forms(const char* first, const char* last, float& value) {
    if (starts_plain_decimal(first, last)) {
        float v;
        if (std::from_chars(first, last, v).ec == std::errc()) {
            value = v;
            return true;
        }
    }
    return parse_with_strtof(first, last, value);
}

// Whether [p, last) holds only blanks (C's isspace) up to its end or its
// first NUL, where an entry's text ends: nothing after a number but the
// line's end.
bool only_blanks(const char* p, const char* last) {
    for (; p < last && *p; ++p)
        if (!(*p == ' ' || (*p >= '\t' && *p <= '\r'))) return false;
    return true;
}

// The bytes of the entry [first, last) that strtof reads as its number.
size_t number_length(const char* first, const char* last) {
    char text[kEntryMax + 1];
    const size_t n = std::min(static_cast<size_t>(last - first), kEntryMax);
    std::memcpy(text, first, n);
    text[n] = '\0';
    char* end = nullptr;
    std::strtof(text, &end);
    return static_cast<size_t>(end - text);
}

}  // namespace detail

size_t parse_plain_decimal(const char* first, const char* last, float& value) {
    return detail::read_plain_decimal(first, last, value);
}

bool parse_entry(const char* first, const char* last, float& value) {
    return detail::read_plain_decimal(first, last, value) != 0 || detail::parse_other_forms(first, last, value);
}

}  // namespace pdcnn
