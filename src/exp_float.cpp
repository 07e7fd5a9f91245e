// e^x for a float x, correctly rounded (to nearest, ties to even).
//
// The C library's expf is not the same function everywhere: glibc picks a
// fused multiply-add form or a plain one by CPU, and the two round a few
// inputs differently. This one uses only double +, -, * (each rounded
// exactly where written), a power-of-two scaling and a float conversion, so
// it gives the same bits on every IEEE machine. tools/check_exp_all_floats
// compares it with MPFR on all 2^32 inputs.
//
// Method: x = k ln2/8 + r with |r| <= ln2/16; e^x = 2^(k/8) e^r, where
// 2^(j/8) comes from a double-double table and e^r = 1 + r + r^2/2 + r^3 p(r).
// The sum is carried as a double-double pair (relative error about 2^-64),
// then rounded to float through round-to-odd in double, which rounds the
// pair's exact sum correctly (53 >= 24 + 2 bits).
#include "exp_float.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "fp_rules.h"

namespace pdcnn {

namespace {

// 2^(j/8) = kPow2[j][0] + kPow2[j][1], each pair rounded to nearest.
constexpr double kPow2[8][2] = {
    {0x1.0000000000000p+0, 0x0.0p+0},
    {0x1.172b83c7d517bp+0, -0x1.19041b9d78a76p-55},
    {0x1.306fe0a31b715p+0, 0x1.6f46ad23182e4p-55},
    {0x1.4bfdad5362a27p+0, 0x1.d4397afec42e2p-56},
    {0x1.6a09e667f3bcdp+0, -0x1.bdd3413b26456p-54},
    {0x1.8ace5422aa0dbp+0, 0x1.6e9f156864b27p-54},
    {0x1.ae89f995ad3adp+0, 0x1.7a1cd345dcc81p-54},
    {0x1.d5818dcfba487p+0, 0x1.2ed02d75b3707p-55},
};

constexpr double kInvLn2x8 = 0x1.71547652b82fep+3;  // 8 / ln2
constexpr double kRoundShift = 0x1.8p52;           // x + this - this rounds x to an integer
// ln2/8 = kLn2a + kLn2b + kLn2c; kLn2a and kLn2b have 42 significant bits, so
// k * kLn2a and k * kLn2b are exact for |k| < 2^11.
constexpr double kLn2a = 0x1.62e42fefa3800p-4;
constexpr double kLn2b = 0x1.ef35793c76000p-48;
constexpr double kLn2c = 0x1.cc01f97b57a08p-90;
// 1/n! for n = 3..10: |r^11/11!| < 2^-74 for |r| <= ln2/16.
constexpr double kInvFact[8] = {0x1.5555555555555p-3, 0x1.5555555555555p-5, 0x1.1111111111111p-7,
                                0x1.6c16c16c16c17p-10, 0x1.a01a01a01a01ap-13, 0x1.a01a01a01a01ap-16,
                                0x1.71de3a556c734p-19, 0x1.27e4fb7789f5cp-22};
// The largest float whose e^x rounds to a finite float; below -104 every
// e^x rounds to zero.
constexpr float kLargestFinite = 0x1.62e42ep+6f;
constexpr float kSmallestNonZero = -104.0f;

// Exact sum a + b = s + err (any magnitudes).
inline void two_sum(double a, double b, double& s, double& err) {
    s = a + b;
    const double bb = s - a;
    err = (a - (s - bb)) + (b - bb);
}

// a = hi + lo with hi holding the upper 26 bits (Veltkamp).
inline void split(double a, double& hi, double& lo) {
    const double t = 134217729.0 * a;  // 2^27 + 1
    hi = t - (t - a);
    lo = a - hi;
}

// Exact product a * b = p + err (Dekker), without a fused multiply-add.
inline void two_product(double a, double b, double& p, double& err) {
    p = a * b;
    double ah, al, bh, bl;
    split(a, ah, al);
    split(b, bh, bl);
    err = ((ah * bh - p) + ah * bl + al * bh) + al * bl;
}

// The float nearest to hi + lo, where hi = hi + lo rounded to double.
inline float round_pair(double hi, double lo) {
    uint64_t u;
    std::memcpy(&u, &hi, sizeof u);
    if (lo != 0.0 && (u & 1) == 0) u = lo > 0.0 ? u + 1 : u - 1;  // round to odd (hi > 0)
    double odd;
    std::memcpy(&odd, &u, sizeof odd);
    return static_cast<float>(odd);
}

}  // namespace

float exp_float(float x) {
    if (x != x) return x + x;
    if (x > kLargestFinite) return std::numeric_limits<float>::infinity();
    if (x < kSmallestNonZero) return 0.0f;
    const double xd = x;

    // k = nearest integer to x * 8/ln2; r = x - k ln2/8 as rh + rl.
    const double kd = (xd * kInvLn2x8 + kRoundShift) - kRoundShift;
    const int k = static_cast<int>(kd);
    const double r1 = xd - kd * kLn2a;  // exact
    double rh, rl;
    two_sum(r1, -(kd * kLn2b), rh, rl);
    rl = rl - kd * kLn2c;

    // e^r - 1 = sh + sl: r + r^2/2 with r^2 exact, the rest in double.
    double ph, pl;
    two_product(rh, rh, ph, pl);
    double p = kInvFact[7];
    for (int i = 6; i >= 0; i--) p = kInvFact[i] + rh * p;
    const double cubic = (ph * rh) * p;
    double sh, sl;
    two_sum(rh, ph * 0.5, sh, sl);
    sl = sl + (((cubic + rh * rl) + pl * 0.5) + rl);

    // 2^(j/8) (1 + sh + sl) = yh + yl.
    const int j = ((k % 8) + 8) % 8;
    const double th = kPow2[j][0], tl = kPow2[j][1];
    double qh, ql;
    two_product(th, sh, qh, ql);
    double yh, yl;
    two_sum(th, qh, yh, yl);
    yl = yl + (((tl * sh + ql) + th * sl) + tl);
    double zh, zl;
    two_sum(yh, yl, zh, zl);

    // Times 2^((k - j)/8): exact, the result stays a normal double.
    return round_pair(std::ldexp(zh, (k - j) / 8), zl);
}

double probe::exp_float_product_sum(double a, double b, double c) { return a * b + c; }

}  // namespace pdcnn
