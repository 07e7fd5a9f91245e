// Included by every file that computes with floats, after its other
// includes: every product and sum is rounded to its type exactly where the
// source writes it, whatever the build flags say.
#pragma once

// x87 arithmetic (32-bit x86 without SSE2) keeps intermediates in 80 bits,
// so the results would depend on where the compiler spills registers.
#if !defined(__FLT_EVAL_METHOD__) || __FLT_EVAL_METHOD__ != 0
#error "pdcnn needs float and double arithmetic in their own precision (FLT_EVAL_METHOD 0); on 32-bit x86 build with -msse2 -mfpmath=sse"
#endif

// No fused multiply-add: a build with -ffp-contract=fast (GCC's default
// outside strict ISO mode) or on a target whose base instruction set has FMA
// would otherwise skip the rounding of a product before its sum.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

// a * b + c, written in each file of the inference, as its kernels are
// compiled: tests/test_fp_rules.cpp checks that the product is rounded
// before the sum in every one of them.
namespace pdcnn::probe {
float cnn_product_sum(float a, float b, float c);       // cnn.cpp (the scalar twins)
float cnn_fast_product_sum(float a, float b, float c);  // cnn_fast.cpp, this CPU's lane form
double exp_float_product_sum(double a, double b, double c);  // exp_float.cpp
}  // namespace pdcnn::probe
