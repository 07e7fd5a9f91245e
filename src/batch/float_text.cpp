/*
 * Writes float32 values as numpy prints them, one per line. std::to_chars in scientific form
 * supplies the shortest digits that read back to the value, plus its exponent. append_value_line
 * then lays those digits out positionally or as d.ddde+XX. numpy_value_lines only reserves room
 * and loops over the values.
 */
#include "float_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "fp_rules.h"

namespace pdcnn {

namespace {

// numpy's text of a float32 (str(np.float32(v))), then a newline: the
// shortest digits that read back to v, positional for 1e-4 <= |v| < 1e16
// (with ".0" after a whole number), else d.ddde+XX.
void append_value_line(std::string& out, float v) {
    if (std::isnan(v)) return out.append("nan\n"), void();
    if (std::isinf(v)) return out.append(v < 0 ? "-inf\n" : "inf\n"), void();
    // Zero must return here: to_chars would give "0e+00", and its magnitude is below 1e-4, so it
    // would come out as "0e+00" instead of "0.0".
    if (v == 0.0f) return out.append(std::signbit(v) ? "-0.0\n" : "0.0\n"), void();
    char buf[48];
    const char* end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
    const char* e = std::find(static_cast<const char*>(buf), end, 'e');
    std::string digits;
    for (const char* p = buf; p < e; p++)
        if (*p >= '0' && *p <= '9') digits += *p;
    int exponent = 0;
    // The plus sign is skipped because from_chars does not accept a leading '+'.
    std::from_chars(e + 1 + (e[1] == '+'), end, exponent);
    if (v < 0) out += '-';
    const double magnitude = std::fabs(static_cast<double>(v));
    if (magnitude >= 1e-4 && magnitude < 1e16) {
        const int n = static_cast<int>(digits.size());
        if (exponent >= 0) {
            // 1234.0f gives digits "1234" and exponent 3: all four digits, no zeros, then ".0".
            // 1.5f gives "15" and exponent 0: "1", then ".5".
            out.append(digits, 0, std::min(n, exponent + 1));
            if (n <= exponent + 1) out.append(static_cast<size_t>(exponent + 1 - n), '0').append(".0");
            else out.append(".").append(digits, static_cast<size_t>(exponent + 1), std::string::npos);
        } else {
            // 0.001f gives digits "1" and exponent -3: "0.", two zeros, then "1", for "0.001".
            out.append("0.").append(static_cast<size_t>(-exponent - 1), '0').append(digits);
        }
    } else {
        out += digits[0];
        if (digits.size() > 1) out.append(".").append(digits, 1, std::string::npos);
        const int a = std::abs(exponent);
        out.append(exponent < 0 ? "e-" : "e+");
        // The exponent always has at least two digits: 1e-5f prints "1e-05".
        if (a < 10) out += '0';
        out.append(std::to_string(a));
    }
    out += '\n';
}

}  // namespace

std::string numpy_value_lines(const float* values, size_t n) {
    std::string out;
    out.reserve(n * 14);
    for (size_t i = 0; i < n; i++) append_value_line(out, values[i]);
    return out;
}

}  // namespace pdcnn
