// The entry parser's quick path, inline for the block reader's loop: the
// usual numbers of a recording ("%.18e" as savetxt writes it, "%.9g",
// "-0.25") read in a few nanoseconds, exactly as strtof reads them, and 0
// for every other text, which parse_other_forms reads. Internal to the
// text loader; entry_reader.h is its public face.
//
// Its arithmetic is one product of doubles rounded to float, with no sum
// after it: no build's contraction can change it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace pdcnn {
namespace detail {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Eight bytes as one number, the first byte in the lowest bits.
inline uint64_t load_eight(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

// Whether all eight bytes are '0'..'9': each byte's high nibble is 3, and
// adding 6 keeps it 3 (so the low nibble is at most 9).
inline bool eight_digits(uint64_t v) {
    constexpr uint64_t kHigh = 0xF0F0F0F0F0F0F0F0u;
    return ((v & kHigh) | (((v + 0x0606060606060606u) & kHigh) >> 4)) == 0x3333333333333333u;
}

// The value of eight digits, the first the most significant: neighbours,
// then pairs, then fours combine in parallel within the word.
inline uint32_t eight_digits_value(uint64_t v) {
    v -= 0x3030303030303030u;
    v = v * 10 + (v >> 8);  // bytes 0, 2, 4, 6: two-digit values
    constexpr uint64_t kPairs = 0x000000FF000000FFu;
    v = ((v & kPairs) * (100 + (uint64_t{1000000} << 32)) + ((v >> 16) & kPairs) * (1 + (uint64_t{10000} << 32))) >> 32;
    return static_cast<uint32_t>(v);
}

// A run of digits: where it ends, and its value (wrapping around past 19
// digits; callers count them).
struct Digits {
    const char* end;
    uint64_t value;
};

[[gnu::always_inline]] inline Digits read_digits(const char* p, const char* last, uint64_t w) {
    for (uint64_t v; last - p >= 8 && eight_digits(v = load_eight(p)); p += 8)
        w = w * 100000000 + eight_digits_value(v);
    for (; p < last && is_digit(*p); ++p) w = w * 10 + static_cast<unsigned>(*p - '0');
    return {p, w};
}

// 10^q for q in [kPow10Min, kPow10Max], each the double nearest it (exact
// up to 10^22). A float's normal range with up to 19 digits needs no more.
inline constexpr int kPow10Min = -64, kPow10Max = 38;
inline constexpr double kPow10[] = {
    1e-64, 1e-63, 1e-62, 1e-61, 1e-60, 1e-59, 1e-58, 1e-57, 1e-56, 1e-55, 1e-54, 1e-53, 1e-52, 1e-51, 1e-50,
    1e-49, 1e-48, 1e-47, 1e-46, 1e-45, 1e-44, 1e-43, 1e-42, 1e-41, 1e-40, 1e-39, 1e-38, 1e-37, 1e-36, 1e-35,
    1e-34, 1e-33, 1e-32, 1e-31, 1e-30, 1e-29, 1e-28, 1e-27, 1e-26, 1e-25, 1e-24, 1e-23, 1e-22, 1e-21, 1e-20,
    1e-19, 1e-18, 1e-17, 1e-16, 1e-15, 1e-14, 1e-13, 1e-12, 1e-11, 1e-10, 1e-9, 1e-8, 1e-7, 1e-6, 1e-5, 1e-4,
    1e-3, 1e-2, 1e-1, 1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
    1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22, 1e23, 1e24, 1e25, 1e26, 1e27, 1e28, 1e29, 1e30, 1e31, 1e32, 1e33,
    1e34, 1e35, 1e36, 1e37, 1e38};
static_assert(sizeof kPow10 / sizeof kPow10[0] == kPow10Max - kPow10Min + 1);

// w * 10^q, negated when negative, rounded to float as strtof rounds it:
// false when that cannot be told for certain here (see below).
[[gnu::always_inline]] inline bool round_to_float(uint64_t w, int q, bool negative, float& value) {
    if (w == 0) {
        value = negative ? -0.0f : 0.0f;
        return true;
    }
    if (q < kPow10Min || q > kPow10Max) return false;
    const double d = static_cast<double>(w) * kPow10[q - kPow10Min];
    uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    const int biased = static_cast<int>(b >> 52);  // d is positive
    if (biased < 1023 - 125 || biased >= 1023 + 127) return false;  // near the subnormals or the overflow
    const int64_t below_float = static_cast<int64_t>(b & ((uint64_t{1} << 29) - 1));
    if (std::llabs(below_float - (int64_t{1} << 28)) <= 8) return false;  // too near a midpoint to tell
    const float f = static_cast<float>(d);
    value = negative ? -f : f;
    return true;
}

// What savetxt writes by default ("%.18e"), and "%.16e" and "%.17e": a
// '-' or none, one digit, a point, 16 to 18 digits, an 'e', a sign and two
// or three digits. Read along that fixed layout without loops, from a text
// of at least 32 bytes; 0 for any other text.
[[gnu::always_inline]] inline size_t read_long_scientific(const char* first, const char* last, float& value) {
    if (last - first < 32) return 0;
    const bool negative = *first == '-';
    const char* p = first + negative;
    const uint64_t high = load_eight(p + 2), low = load_eight(p + 10);
    if (!is_digit(p[0]) || p[1] != '.' || !eight_digits(high) || !eight_digits(low)) return 0;
    uint64_t w = static_cast<uint64_t>(p[0] - '0') * 10000000000000000u +
                 uint64_t{eight_digits_value(high)} * 100000000u + eight_digits_value(low);
    int q = -16;
    p += 18;
    for (int more = 0; is_digit(*p); ++more, ++p, --q) {
        if (more == 2) return 0;  // more than 19 digits
        w = w * 10 + static_cast<unsigned>(*p - '0');
    }
    if ((*p | 0x20) != 'e' || (p[1] != '-' && p[1] != '+') || !is_digit(p[2]) || !is_digit(p[3])) return 0;
    int exponent = (p[2] - '0') * 10 + (p[3] - '0');
    const bool e_negative = p[1] == '-';
    p += 4;
    if (is_digit(*p)) {
        exponent = exponent * 10 + (*p++ - '0');
        if (is_digit(*p)) return 0;
    }
    q += e_negative ? -exponent : exponent;
    if (!round_to_float(w, q, negative, value)) return 0;
    return static_cast<size_t>(p - first);
}

// The usual number of a recording, as savetxt's "%.18e" or a "%.9g" writes
// it, read in a few nanoseconds: a '-' or none, at most 19 digits with a
// point among them or none, and an exponent of at most 4 digits or none.
// Nothing else is taken: 0 when the text is not of that form or is longer.
//
// The digits w and the power of ten q give the value w * 10^q as the
// double d = double(w) * kPow10[q]: three roundings to nearest, each off by
// at most half a unit in the last place, so d is within 3 units of d's last
// place of the true value. Rounding d to float then gives the true value's
// float unless a float rounding boundary lies within those 3 units: the
// midpoint between two floats, where d's 29 bits below the float's ends
// are 1 followed by zeros; or the edges of the normal range, kept well
// away from. Those rare texts -- about 1 in 30 million -- and everything
// else return 0, for from_chars or strtof to read.
[[gnu::always_inline]] inline size_t read_plain_decimal(const char* first, const char* last, float& value) {
    if (const size_t n = read_long_scientific(first, last, value)) return n;
    const char* p = first;
    const bool negative = p < last && *p == '-';
    p += negative;
    Digits run = read_digits(p, last, 0);
    if (run.end == p) return 0;  // ".5", "-", "inf" and the like
    if (run.end == p + 1 && *p == '0' && p + 1 < last && (p[1] == 'x' || p[1] == 'X')) return 0;  // hexadecimal
    ptrdiff_t digits = run.end - p;
    int q = 0;
    p = run.end;
    if (p < last && *p == '.') {
        ++p;
        run = read_digits(p, last, run.value);
        q = -static_cast<int>(run.end - p);
        digits -= q;
        p = run.end;
    }
    if (digits > 19) return 0;  // the value wrapped around
    if (p < last && (*p == 'e' || *p == 'E')) {
        const char* e = p + 1;
        const bool e_negative = e < last && *e == '-';
        e += e < last && (*e == '-' || *e == '+');
        int exponent = 0;
        const char* const e_start = e;
        for (; e < last && is_digit(*e) && e - e_start < 5; ++e) exponent = exponent * 10 + (*e - '0');
        const ptrdiff_t e_digits = e - e_start;
        if (e_digits == 0 || e_digits > 4) return 0;  // an 'e' that strtof leaves unread, or a long exponent
        q += e_negative ? -exponent : exponent;
        p = e;
    }
    if (!round_to_float(run.value, q, negative, value)) return 0;
    return static_cast<size_t>(p - first);
}

// What the quick path leaves, and any text (decimal_parse.cpp).
bool parse_other_forms(const char* first, const char* last, float& value);

// Whether [p, last) holds only blanks (C's isspace) up to its end or its
// first NUL, where an entry's text ends: nothing after a number but the
// line's end.
bool only_blanks(const char* p, const char* last);

// The bytes of the entry [first, last) that strtof reads as its number.
size_t number_length(const char* first, const char* last);

}  // namespace detail
}  // namespace pdcnn
