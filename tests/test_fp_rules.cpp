// Every file that computes rounds a product before adding to it, however
// the build asked the compiler to contract (this test is also built against
// the library compiled with the compiler's own contraction default).
#include <gtest/gtest.h>

#include <cmath>

#include "fp_rules.h"

namespace {

// (1 + 2^-12)^2 = 1 + 2^-11 + 2^-24 rounds, ties to even, to 1 + 2^-11, so
// the rounded product plus -(1 + 2^-11) is 0; a fused multiply-add gives 2^-24.
constexpr float kA = 1.0f + 0x1p-12f, kC = -(1.0f + 0x1p-11f);
// The same in double: (1 + 2^-27)^2 = 1 + 2^-26 + 2^-54.
constexpr double kAd = 1.0 + 0x1p-27, kCd = -(1.0 + 0x1p-26);

TEST(FpRules, InputsTellAFusedMultiplyAddApart) {
    EXPECT_EQ(std::fma(kA, kA, kC), 0x1p-24f);
    EXPECT_EQ(std::fma(kAd, kAd, kCd), 0x1p-54);
}

TEST(FpRules, EveryComputingFileRoundsProducts) {
    const struct {
        const char* file;
        float (*product_sum)(float, float, float);
    } probes[] = {
        {"cnn.cpp", pdcnn::probe::cnn_product_sum},
        {"cnn_fast.cpp", pdcnn::probe::cnn_fast_product_sum},
    };
    for (const auto& p : probes) EXPECT_EQ(p.product_sum(kA, kA, kC), 0.0f) << p.file;
    EXPECT_EQ(pdcnn::probe::exp_float_product_sum(kAd, kAd, kCd), 0.0) << "exp_float.cpp";
}

}  // namespace
