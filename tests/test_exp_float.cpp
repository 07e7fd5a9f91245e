// The softmax's exponential against MPFR: correctly rounded on the inputs
// where this machine's C library is known to vary, on the edges of the
// float range, and on a spread of random floats. (tools/check_exp_all_floats
// checks all 2^32 inputs.)
#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "../tools/mpfr_exp.h"
#include "exp_float.h"
#include "test_support.h"

namespace {

using pdcnn_test::bits;
using pdcnn_test::from_bits;

using pdcnn::correct_exp_bits;  // MPFR's e^x rounded to float (tools/mpfr_exp.h)

TEST(ExpFloat, EdgesOfTheFloatRange) {
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        const char* what;
        float x;
    } cases[] = {
        {"libm FMA/plain forms differ", from_bits(0x4202422f)},
        {"libm FMA/plain forms differ", from_bits(0xc27c65d9)},
        {"glibc 2.36 expf rounds up", from_bits(0x37ff7f01)},
        {"zero", 0.0f},
        {"negative zero", -0.0f},
        {"one", 1.0f},
        {"minus one", -1.0f},
        {"smallest subnormal", from_bits(0x00000001)},
        {"minus smallest subnormal", from_bits(0x80000001)},
        {"rounds up from 1", 0x1p-24f},
        {"rounds to 1", 0x1.fffffep-25f},
        {"rounds down to 1", -0x1p-25f},
        {"just below 1", -0x1.000002p-25f},
        {"largest finite result", 0x1.62e42ep+6f},
        {"overflow", 0x1.62e430p+6f},
        {"largest float", std::numeric_limits<float>::max()},
        {"plus infinity", inf},
        {"smallest normal result", -0x1.5d589ep+6f},
        {"subnormal result", -0x1.5d58a0p+6f},
        {"subnormal result", -100.0f},
        {"smallest non-zero result", -0x1.9fe368p+6f},
        {"underflow to zero", -0x1.9fe36ap+6f},
        {"below the cut-off", -104.0f},
        {"lowest float", std::numeric_limits<float>::lowest()},
        {"minus infinity", -inf},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bits(pdcnn::exp_float(c.x)), correct_exp_bits(c.x)) << c.what << ", x = " << c.x;
    }
    EXPECT_EQ(pdcnn::exp_float(-inf), 0.0f);
    EXPECT_EQ(pdcnn::exp_float(inf), inf);
    EXPECT_EQ(pdcnn::exp_float(0x1.62e430p+6f), inf);
    EXPECT_EQ(std::fpclassify(pdcnn::exp_float(-100.0f)), FP_SUBNORMAL);
    EXPECT_EQ(pdcnn::exp_float(-0x1.9fe368p+6f), std::numeric_limits<float>::denorm_min());
    EXPECT_EQ(pdcnn::exp_float(-0x1.9fe36ap+6f), 0.0f);
}

TEST(ExpFloat, NanGivesNan) {
    for (uint32_t u : {0x7fc00000u, 0xffc00000u, 0x7f800001u, 0xffbfffffu}) {
        EXPECT_TRUE(std::isnan(pdcnn::exp_float(from_bits(u)))) << std::hex << u;
    }
}

// Random float patterns over the whole range, and random values where the
// result is neither 0, 1 nor infinite.
TEST(ExpFloat, CorrectlyRoundedOnRandomInputs) {
    std::mt19937 rng(20260131);
    std::uniform_real_distribution<float> useful(-104.0f, 89.0f);
    for (int i = 0; i < 200000; i++) {
        const float x = i % 2 ? from_bits(static_cast<uint32_t>(rng())) : useful(rng);
        if (std::isnan(x)) continue;
        ASSERT_EQ(bits(pdcnn::exp_float(x)), correct_exp_bits(x)) << "x = " << std::hexfloat << x;
    }
}

}  // namespace
