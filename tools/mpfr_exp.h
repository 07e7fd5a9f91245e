// e^x correctly rounded to float, by MPFR: what the softmax's exponential
// is checked against (test_exp_float, check_exp_all_floats).
#pragma once

#include <mpfr.h>

#include <cstdint>

#include "float_bits.h"

namespace pdcnn {

// e^x rounded to the nearest float, subnormals and overflow included, as a
// bit pattern. Holds its own MPFR numbers, so one per thread; while it
// lives, the thread's MPFR exponent range is float's (restored after).
class MpfrExp {
public:
    MpfrExp() : emin_(mpfr_get_emin()), emax_(mpfr_get_emax()) {
        mpfr_set_emin(-148);  // float's range, in MPFR's 0.5 <= mantissa < 1 convention
        mpfr_set_emax(128);
        mpfr_init2(x_, 24);
        mpfr_init2(y_, 24);
    }
    ~MpfrExp() {
        mpfr_clear(x_);
        mpfr_clear(y_);
        mpfr_set_emin(emin_);
        mpfr_set_emax(emax_);
    }
    MpfrExp(const MpfrExp&) = delete;
    MpfrExp& operator=(const MpfrExp&) = delete;

    uint32_t operator()(float x) {
        mpfr_set_flt(x_, x, MPFR_RNDN);
        const int t = mpfr_exp(y_, x_, MPFR_RNDN);
        mpfr_subnormalize(y_, t, MPFR_RNDN);
        return bits(mpfr_get_flt(y_, MPFR_RNDN));
    }

private:
    mpfr_exp_t emin_, emax_;
    mpfr_t x_, y_;
};

// The same for one input.
inline uint32_t correct_exp_bits(float x) {
    MpfrExp exp;
    return exp(x);
}

}  // namespace pdcnn
