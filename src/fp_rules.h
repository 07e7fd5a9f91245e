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
