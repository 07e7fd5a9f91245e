// The kernels' bodies, written once for every instruction-set form.
//
// Each body here is an inline lane loop that the vectoriser spreads over
// whatever vectors the instruction set has, or a template over the vector
// type and its register blocking. A form of the kernels is these bodies
// inlined into ordinary functions compiled for one instruction set, with
// that form's blocking (cnn_fast.cpp, "Instruction-set forms"). The
// vectoriser only runs lanes side by side: without -ffast-math it never
// reorders a sum, and -ffp-contract=off keeps every product rounded. Only
// cnn_fast.cpp includes this file.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "cnn_fast.h"
#include "network.h"
#include "fp_rules.h"

namespace pdcnn::fast::kernels {

constexpr size_t kLanes = 16;            // floats side by side in the plain lane loops
constexpr float kThreshold = 20.0f;      // discharge: more than 20 sigma above the mean
constexpr size_t kScanBlock = 64;        // entries scored before the scan looks for a hit
constexpr size_t kEndBlock = 64;         // entries the search for a signal's end tests at once
constexpr size_t kZeroRun = 1024;        // zeros an ended recording's gate lane reads at once
static_assert(kThreshold > 0.0f, "a zero entry never scores above the threshold: see signal_end");
constexpr size_t kRows = kImageSide;     // amplitude rows of the image
constexpr size_t kColumns = kImageSide;  // time columns of the image
constexpr int32_t kLastRow = static_cast<int32_t>(kRows) - 1;
constexpr int32_t kSkipRow = static_cast<int32_t>(kRows);  // where zero magnitudes go
constexpr float kRowsAsFloat = static_cast<float>(kRows);
constexpr size_t kChunk = 512;           // entries whose rows are found before counting
constexpr size_t kCountCopies = 4;       // interleaved histograms: see count_rows
constexpr uint32_t kExactCount = 1u << 24;  // counting by += 1.0f stops growing here
constexpr size_t kGateLanes = kGateRecordings;  // recordings whose gate sums run side by side

// ---- Signal gate -----------------------------------------------------------
//
// A recording shorter than the data record is classified with zeros after
// its values, most of the record for a short one. The gate stops at the
// last non-zero entry, with the same result: a zero (+0 or -0) has
// magnitude +0, and
//  - s + (+0) == s for every value the sums can hold (+0 or more, +inf or
//    NaN), and +0 * +0 + s == s: the sums over the whole record are those
//    over its entries up to the last non-zero one, still divided by the
//    full length;
//  - +0 is never strictly larger than the maximum, which starts at |x[0]|
//    (+0 when that is zero too);
//  - a zero scores (0 - mean) / deviation, and the mean is +0 or more, or
//    NaN: a score of 0 or less, or NaN when every entry is zero (0 / 0) --
//    never above the (positive) threshold.

// One past the last entry of x[0..n) whose magnitude is not zero (NaN,
// infinities and subnormals count as not zero), 0 when there is none.
// Searched from the back, a block at a time: a full recording stops at the
// first test, a short one reads its zeros once.
inline bool nonzero(float x) {
    uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return (b & 0x7FFFFFFFu) != 0;
}

[[gnu::always_inline]] inline size_t signal_end_lanes(const float* x, size_t n) {
    size_t end = n;
    for (; end % kEndBlock != 0; end--) {
        if (nonzero(x[end - 1])) return end;
    }
    for (; end > 0; end -= kEndBlock) {
        const float* block = x + end - kEndBlock;
        uint32_t any = 0;
        for (size_t j = 0; j < kEndBlock; j++) {
            uint32_t b;
            std::memcpy(&b, block + j, sizeof b);
            any |= b & 0x7FFFFFFFu;
        }
        if (any != 0) break;
    }
    for (; end > 0; end--) {  // within the block found, if any
        if (nonzero(x[end - 1])) return end;
    }
    return 0;
}

[[gnu::always_inline]] inline float max_magnitude_lanes(const float* x, size_t n) {
    // Every lane starts from |x[0]|, so a NaN there stays in every lane, and
    // a strict > never takes a NaN: each lane ends with the largest magnitude
    // it saw, and the largest of the lanes is the sequential result.
    const float first = std::fabs(x[0]);
    float lane_max[kLanes];  // [16]
    for (size_t l = 0; l < kLanes; l++) lane_max[l] = first;
    size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        for (size_t l = 0; l < kLanes; l++) {
            float a = std::fabs(x[i + l]);
            lane_max[l] = a > lane_max[l] ? a : lane_max[l];
        }
    }
    float m = first;
    for (size_t l = 0; l < kLanes; l++) m = lane_max[l] > m ? lane_max[l] : m;
    for (; i < n; i++) {
        float a = std::fabs(x[i]);
        m = a > m ? a : m;
    }
    return m;
}

// Maximum, sum and sum of squares of the magnitudes of kGateLanes
// recordings, one recording per lane, carried on over their next n entries
// x[l][0..n): each lane's two sums are the scalar loop's chains exactly
// (entry by entry, the square rounded before it is added), and its maximum
// takes only a strictly larger magnitude. Interleaving the recordings gives
// the adder independent chains to overlap; no chain is reordered.
[[gnu::always_inline]] inline void gate_sums_lanes(const float* const* x, size_t n, float* max, float* sum, float* sum_sq) {
    float m[kGateLanes], s[kGateLanes], q[kGateLanes];
    for (size_t l = 0; l < kGateLanes; l++) {
        m[l] = max[l];
        s[l] = sum[l];
        q[l] = sum_sq[l];
    }
    for (size_t i = 0; i < n; i++) {
        for (size_t l = 0; l < kGateLanes; l++) {
            const float a = std::fabs(x[l][i]);
            m[l] = a > m[l] ? a : m[l];  // NaN never replaces the max
            s[l] = s[l] + a;
            q[l] = (a * a) + q[l];
        }
    }
    for (size_t l = 0; l < kGateLanes; l++) {
        max[l] = m[l];
        sum[l] = s[l];
        sum_sq[l] = q[l];
    }
}

// True when some entry scores (|x| - mean) / deviation > 20. Which entry
// passes first does not change the verdict, so whole blocks are scored.
[[gnu::always_inline]] inline bool any_score_above(const float* x, size_t n, float mean, float deviation) {
    size_t i = 0;
    for (; i + kScanBlock <= n; i += kScanBlock) {
        int hit = 0;
        for (size_t j = 0; j < kScanBlock; j++) {
            float K = (std::fabs(x[i + j]) - mean) / deviation;
            hit |= K > kThreshold;  // a NaN score never passes
        }
        if (hit) return true;
    }
    for (; i < n; i++) {
        if ((std::fabs(x[i]) - mean) / deviation > kThreshold) return true;
    }
    return false;
}

// ---- Amplitude-time image --------------------------------------------------

// The image row of a magnitude: the quotient by the row width, truncated,
// with NaN, negative and out-of-int32 quotients in row 0 and the rest
// clamped to 99 -- what the scalar image does with explicit tests, written
// as selects so that it vectorises. Zero magnitudes are not counted: they
// get kSkipRow, a row past the image.
inline int32_t image_row(float magnitude, float width) {
    float q = magnitude / width;
    float in_image = ((q >= 0.0f) & (q < kRowsAsFloat)) ? q : 0.0f;
    int32_t row = static_cast<int32_t>(in_image);
    row = ((q >= kRowsAsFloat) & (q < 2147483648.0f)) ? kLastRow : row;
    return magnitude == 0.0f ? kSkipRow : row;
}

[[gnu::always_inline]] inline void image_rows(const float* x, size_t n, float width, int32_t* rows) {
    for (size_t i = 0; i < n; i++) rows[i] = image_row(std::fabs(x[i]), width);
}

// ---- Convolution -----------------------------------------------------------
//
// Output lanes are kernels: one vector holds the outputs of N kernels of a
// packed group (network.h: pack_conv) at one position, so a vector of
// weights is one load and each input value, broadcast, serves every lane.
// A tile keeps KB vectors of kernels x P positions of a row in registers
// for the whole channel loop: their running totals and this channel's
// nine-term sums. Each output still sees exactly its own sequence -- per
// channel the nine products in kernel row-major order, the channel sums
// added in channel order, then the bias -- with one difference that never
// shows: the written sums start from +0.0, and here the first product (of a
// channel) and the first channel sum (of the total) are taken as they are.
// That changes a sum only when it is zero: x + (+0) is x for any x but -0,
// so a chain started without the +0 stays equal to the written one or both
// are zeros of different signs, and adding the same values to equal sums
// or to two zeros keeps that so. After the bias the two are equal or both
// zero, and the rectification stores +0.0 for both.

struct ConvJob {
    const float* X;  // [C][L][L] bordered input
    const float* P;  // packed [G][C][9][kConvGroup], then biases [G][kConvGroup]
    size_t C, K, L;
    size_t G;        // kernel groups
    const float* bias(size_t g) const { return P + G * C * 9 * kConvGroup + g * kConvGroup; }
    const float* weights(size_t g) const { return P + g * C * 9 * kConvGroup; }
};

typedef float Floats16 __attribute__((vector_size(64)));  // one AVX-512 register
typedef float Floats8 __attribute__((vector_size(32)));   // one AVX register
typedef float Floats4 __attribute__((vector_size(16)));   // one SSE register
typedef uint32_t Words8 __attribute__((vector_size(32)));  // the bits of Floats8
typedef uint32_t Words4 __attribute__((vector_size(16)));  // the bits of Floats4
template <class V>
using WordsOf = std::conditional_t<sizeof(V) == sizeof(Words8), Words8, Words4>;

template <class V>
constexpr size_t kLanesOf = sizeof(V) / sizeof(float);

// Holds v in a register at this point of the program, after what came
// before and before what comes after. Pinning every sum of a tile after
// each tap keeps the compiler from loading a channel's weights and inputs
// all at once ahead of the arithmetic: with 16 registers they do not fit,
// and it spills them to the stack.
// (GCC only: clang checks the constraint against the template's own
// target, where a 256-bit operand does not fit. Without the pin only the
// speed differs, never a result.)
template <class V>
[[gnu::always_inline]] inline void pin_in_register([[maybe_unused]] V& v) {
#if defined(__clang__)
#elif defined(__x86_64__)
    asm volatile("" : "+x"(v));  // x: the 16 registers of SSE and AVX2
#else
    asm volatile("" : "+w"(v));  // w: a NEON register
#endif
}

// One channel's nine-term sums of KB x (Rows x P) outputs, Rows rows of P
// positions: w [9][kConvGroup] at the tile's first kernel, x at the
// channel's input for the tile's first position, rows L apart.
template <class V, int KB, int Rows, int P, bool Pin>
[[gnu::always_inline]] inline void channel_sums(const float* w, const float* x, size_t L, V (&sum)[KB][Rows * P]) {
    constexpr size_t N = kLanesOf<V>;
#pragma GCC unroll 9
    for (int t = 0; t < 9; t++) {  // kernel row t / 3, column t % 3 (unrolled: t == 0 is known)
        V wv[KB];
        for (int kb = 0; kb < KB; kb++) std::memcpy(&wv[kb], w + t * kConvGroup + kb * N, sizeof(V));
        for (int row = 0; row < Rows; row++) {
            const float* xt = x + (row + t / 3) * L + t % 3;
            for (int kb = 0; kb < KB; kb++) {
                for (int j = 0; j < P; j++) {
                    V& s = sum[kb][row * P + j];
                    s = t == 0 ? wv[kb] * xt[j] : s + wv[kb] * xt[j];
                }
            }
        }
        if constexpr (Pin) {
            for (int kb = 0; kb < KB; kb++) {
                for (int j = 0; j < Rows * P; j++) pin_in_register(sum[kb][j]);
            }
        }
    }
}

// Where a tile's running totals live during the channel loop: beside its
// channel sums in registers, or -- for a register file too small for both
// -- in a block of the stack (the first level cache), each added to once
// per channel: one load and one store per 18 operations.
enum class Totals { in_registers, on_stack };

// Makes the compiler keep *p in memory here: the asm may read and write it.
template <class T>
[[gnu::always_inline]] inline void keep_in_memory(T* p) {
    asm volatile("" : : "r"(p) : "memory");
}

// The totals (before the bias) of group g's lanes [lane, lane + KB*N) at
// Rows x P positions from input x0 (channel 0).
template <class V, int KB, int Rows, int P, Totals Held, bool Pin>
[[gnu::always_inline]] inline void conv_totals(const ConvJob& job, size_t g, size_t lane, const float* x0,
                                               V (&total)[KB][Rows * P]) {
    const size_t LL = job.L * job.L;
    const float* w = job.weights(g) + lane;
    for (int kb = 0; kb < KB; kb++) {
        for (int j = 0; j < Rows * P; j++) total[kb][j] = V{};  // no channels: every total +0
    }
    if (job.C > 0) channel_sums<V, KB, Rows, P, Pin>(w, x0, job.L, total);
    if constexpr (Held == Totals::in_registers) {
        for (size_t c = 1; c < job.C; c++) {
            V part[KB][Rows * P];
            channel_sums<V, KB, Rows, P, Pin>(w + c * 9 * kConvGroup, x0 + c * LL, job.L, part);
            for (int kb = 0; kb < KB; kb++) {
                for (int j = 0; j < Rows * P; j++) total[kb][j] = total[kb][j] + part[kb][j];
            }
        }
    } else if (job.C > 1) {
        V kept[KB][Rows * P];  // the totals, on the stack
        std::memcpy(&kept, &total, sizeof kept);
        for (size_t c = 1; c < job.C; c++) {
            keep_in_memory(&kept);
            channel_sums<V, KB, Rows, P, Pin>(w + c * 9 * kConvGroup, x0 + c * LL, job.L, total);
            for (int kb = 0; kb < KB; kb++) {
                for (int j = 0; j < Rows * P; j++) kept[kb][j] = kept[kb][j] + total[kb][j];
            }
        }
        keep_in_memory(&kept);
        std::memcpy(&total, &kept, sizeof kept);
    }
}

// Bias, then rectification: NaN, -0 and negatives -> +0.
template <class V>
[[gnu::always_inline]] inline void rectify(const V& total, const V& bias, V& out) {
    const V zero = {};
    const V v = total + bias;
    out = v > zero ? v : zero;
}

// P positions of one row, written rectified to out [P][kConvGroup] at lane.
template <class V, int KB, int P, Totals Held, bool Pin>
[[gnu::always_inline]] inline void conv_tile(const ConvJob& job, size_t g, size_t lane, const float* x0,
                                             float* out) {
    constexpr size_t N = kLanesOf<V>;
    V total[KB][P];
    conv_totals<V, KB, 1, P, Held, Pin>(job, g, lane, x0, total);
    for (int kb = 0; kb < KB; kb++) {
        V bias;
        std::memcpy(&bias, job.bias(g) + lane + kb * N, sizeof(V));
        for (int j = 0; j < P; j++) {
            V v;
            rectify(total[kb][j], bias, v);
            std::memcpy(out + j * kConvGroup + lane + kb * N, &v, sizeof(V));
        }
    }
}

// PQ pooling windows side by side: rows 2i and 2i + 1 (x0 at row 2i),
// columns 2q .. 2q + 2PQ - 1, rectified and pooled to out [PQ][kConvGroup]
// at lane. Each window's running maximum starts at +0 and takes a value
// when it is >= the maximum so far, in the window's order.
template <class V, int KB, int PQ, Totals Held, bool Pin>
[[gnu::always_inline]] inline void conv_pool_tile(const ConvJob& job, size_t g, size_t lane, const float* x0,
                                                  float* out) {
    constexpr size_t N = kLanesOf<V>;
    constexpr int P = 2 * PQ;
    V total[KB][2 * P];
    conv_totals<V, KB, 2, P, Held, Pin>(job, g, lane, x0, total);
    for (int kb = 0; kb < KB; kb++) {
        V bias;
        std::memcpy(&bias, job.bias(g) + lane + kb * N, sizeof(V));
        for (int q = 0; q < PQ; q++) {
            V largest = {};
            for (const int j : {2 * q, 2 * q + 1, P + 2 * q, P + 2 * q + 1}) {
                V v;
                rectify(total[kb][j], bias, v);
                largest = v >= largest ? v : largest;
            }
            std::memcpy(out + q * kConvGroup + lane + kb * N, &largest, sizeof(V));
        }
    }
}

// The last n < P positions of a row, in one tile of that many.
template <class V, int KB, int P, Totals Held, bool Pin>
[[gnu::always_inline]] inline void conv_tail(const ConvJob& job, size_t g, size_t lane, size_t n, const float* x0,
                                             float* out) {
    if constexpr (P > 0) {
        if (n == P) {
            conv_tile<V, KB, P, Held, Pin>(job, g, lane, x0, out);
        } else {
            conv_tail<V, KB, P - 1, Held, Pin>(job, g, lane, n, x0, out);
        }
    }
}

// Group g's outputs of rows [r0, r0 + rows), columns [0, Q), rectified, to
// out [rows][Q][kConvGroup].
template <class V, int KB, int P, Totals Held, bool Pin>
[[gnu::always_inline]] inline void conv_rows_with(const ConvJob& job, size_t g, size_t r0, size_t rows, size_t Q,
                                                  float* out) {
    constexpr size_t N = kLanesOf<V>;
    static_assert(kConvGroup % (KB * N) == 0, "a group is whole tiles of kernels");
    for (size_t r = 0; r < rows; r++) {
        const float* x = job.X + (r0 + r) * job.L;
        float* o = out + r * Q * kConvGroup;
        for (size_t lane = 0; lane < kConvGroup; lane += KB * N) {
            size_t q = 0;
            for (; q + P <= Q; q += P) conv_tile<V, KB, P, Held, Pin>(job, g, lane, x + q, o + q * kConvGroup);
            if (q < Q) conv_tail<V, KB, P - 1, Held, Pin>(job, g, lane, Q - q, x + q, o + q * kConvGroup);
        }
    }
}

// Group g's pooled row i, H windows, to out [H][kConvGroup]: PQ windows at
// a time, then one at a time.
template <class V, int KB, int PQ, Totals Held, bool Pin>
[[gnu::always_inline]] inline void conv_pool_row_with(const ConvJob& job, size_t g, size_t i, size_t H, float* out) {
    constexpr size_t N = kLanesOf<V>;
    const float* x = job.X + 2 * i * job.L;
    for (size_t lane = 0; lane < kConvGroup; lane += KB * N) {
        size_t q = 0;
        for (; q + PQ <= H; q += PQ) conv_pool_tile<V, KB, PQ, Held, Pin>(job, g, lane, x + 2 * q, out + q * kConvGroup);
        for (; q < H; q++) conv_pool_tile<V, KB, 1, Held, Pin>(job, g, lane, x + 2 * q, out + q * kConvGroup);
    }
}

// ---- Pooling ---------------------------------------------------------------

// One channel: in [2H][in_stride] -> out [H][out_stride], each 2x2 window's
// running maximum from +0, taking a value when it is >= the maximum so far.
[[gnu::always_inline]] inline void pool_map(const float* in, size_t in_stride, size_t H, float* __restrict out,
              size_t out_stride) {
    for (size_t r = 0; r < H; r++) {
        const float* top = in + 2 * r * in_stride;  // input rows 2r and 2r+1
        const float* bottom = top + in_stride;
        float* pooled = out + r * out_stride;
        for (size_t q = 0; q < H; q++) {
            float largest = 0.0f;
            float v = top[2 * q];
            largest = v >= largest ? v : largest;
            v = top[2 * q + 1];
            largest = v >= largest ? v : largest;
            v = bottom[2 * q];
            largest = v >= largest ? v : largest;
            v = bottom[2 * q + 1];
            largest = v >= largest ? v : largest;
            pooled[q] = largest;
        }
    }
}

// ---- Classifier head -------------------------------------------------------

// Which lanes of two vectors a shuffle takes: out lane i is lane
// lane_of(i) of a, or of b counted from N. The first four work within each
// group of four lanes (one 128-bit register, or one lane of an AVX one),
// g being the group's first lane and p the lane's place in it.
enum class Pick { low_interleaved, high_interleaved, low_pairs, high_pairs, low_blocks, high_blocks };

template <Pick pick, size_t N, size_t Block>
constexpr size_t lane_of(size_t i) {
    const size_t g = i / 4 * 4, p = i % 4;
    switch (pick) {
        case Pick::low_interleaved: return g + p / 2 + (p % 2) * N;       // a[g] b[g] a[g+1] b[g+1]
        case Pick::high_interleaved: return g + 2 + p / 2 + (p % 2) * N;  // a[g+2] b[g+2] a[g+3] b[g+3]
        case Pick::low_pairs: return g + p % 2 + (p / 2) * N;             // a[g] a[g+1] b[g] b[g+1]
        case Pick::high_pairs: return g + 2 + p % 2 + (p / 2) * N;        // a[g+2] a[g+3] b[g+2] b[g+3]
        case Pick::low_blocks: return (i & Block) ? N + i - Block : i;    // a's even blocks, b's even blocks
        case Pick::high_blocks: return (i & Block) ? N + i : i + Block;   // a's odd blocks, b's odd blocks
    }
    return i;
}

// out = the lanes of a and b that pick names, for every lane I of V.
template <Pick pick, size_t Block = 0, class V, size_t... I>
[[gnu::always_inline]] inline void shuffle(const V& a, const V& b, V& out, std::index_sequence<I...>) {
    out = __builtin_shufflevector(a, b, lane_of<pick, kLanesOf<V>, Block>(I)...);
}

// The Block x Block blocks of rows i and i + Block off the diagonal trade
// places, for Block = 4, 8, ... up to half a vector.
template <size_t Block, class V>
[[gnu::always_inline]] inline void swap_blocks(V* t) {
    constexpr size_t N = kLanesOf<V>;
    if constexpr (Block < N) {
        for (size_t i = 0; i < N; i++) {
            if (i & Block) continue;
            V low, high;
            shuffle<Pick::low_blocks, Block>(t[i], t[i + Block], low, std::make_index_sequence<N>());
            shuffle<Pick::high_blocks, Block>(t[i], t[i + Block], high, std::make_index_sequence<N>());
            t[i] = low;
            t[i + Block] = high;
        }
        swap_blocks<2 * Block>(t);
    }
}

// t[r] holds row r of an N x N tile; afterwards t[c] holds column c. First
// each 4 x 4 tile inside a group of four lanes is transposed in place, then
// the 4 x 4 tiles trade places, Block x Block blocks at a time: the order
// that keeps most shuffles inside the processor's 128-bit lanes.
template <class V>
[[gnu::always_inline]] inline void transpose(V* t) {
    constexpr size_t N = kLanesOf<V>;
    static_assert(N % 4 == 0 && (N & (N - 1)) == 0, "a power-of-two number of lanes, at least four");
    constexpr auto lanes = std::make_index_sequence<N>();
    for (size_t k = 0; k < N; k += 4) {
        V u[4];
        shuffle<Pick::low_interleaved>(t[k], t[k + 1], u[0], lanes);   // t0 t1 interleaved
        shuffle<Pick::high_interleaved>(t[k], t[k + 1], u[1], lanes);
        shuffle<Pick::low_interleaved>(t[k + 2], t[k + 3], u[2], lanes);  // t2 t3 interleaved
        shuffle<Pick::high_interleaved>(t[k + 2], t[k + 3], u[3], lanes);
        shuffle<Pick::low_pairs>(u[0], u[2], t[k], lanes);
        shuffle<Pick::high_pairs>(u[0], u[2], t[k + 1], lanes);
        shuffle<Pick::low_pairs>(u[1], u[3], t[k + 2], lanes);
        shuffle<Pick::high_pairs>(u[1], u[3], t[k + 3], lanes);
    }
    swap_blocks<4>(t);
}

// gate_sums_lanes with the recordings in vector lanes: N entries of each
// of N recordings are loaded as rows and turned into columns, so step j
// carries every recording on by its entry i + j -- each lane's sums still
// one chain, entry by entry, in the loop's order. Fewer than N entries
// left go through gate_sums_lanes.
template <class V>
[[gnu::always_inline]] inline void gate_sums_tiles(const float* const* x, size_t n, float* max, float* sum,
                                                   float* sum_sq) {
    constexpr size_t N = kLanesOf<V>;
    static_assert(kGateLanes % N == 0, "the recordings fill whole vectors");
    using Bits = WordsOf<V>;
    const Bits magnitude = Bits{} + 0x7FFFFFFFu;  // clears the sign: fabs, NaN's payload kept
    constexpr size_t kVectors = kGateLanes / N;
    V m[kVectors], s[kVectors], q[kVectors];
    for (size_t v = 0; v < kVectors; v++) {
        std::memcpy(&m[v], max + v * N, sizeof(V));
        std::memcpy(&s[v], sum + v * N, sizeof(V));
        std::memcpy(&q[v], sum_sq + v * N, sizeof(V));
    }
    size_t i = 0;
    for (; i + N <= n; i += N) {
        for (size_t v = 0; v < kVectors; v++) {
            V t[N];  // [N recordings][N entries], then [N entries][N recordings]
            for (size_t r = 0; r < N; r++) std::memcpy(&t[r], x[v * N + r] + i, sizeof(V));
            transpose(t);
            for (size_t j = 0; j < N; j++) {
                Bits b;
                std::memcpy(&b, &t[j], sizeof b);
                b &= magnitude;
                V a;
                std::memcpy(&a, &b, sizeof a);
                m[v] = a > m[v] ? a : m[v];  // NaN never replaces the max
                s[v] = s[v] + a;
                q[v] = (a * a) + q[v];
            }
        }
    }
    for (size_t v = 0; v < kVectors; v++) {
        std::memcpy(max + v * N, &m[v], sizeof(V));
        std::memcpy(sum + v * N, &s[v], sizeof(V));
        std::memcpy(sum_sq + v * N, &q[v], sizeof(V));
    }
    if (i < n) {
        const float* rest[kGateLanes];
        for (size_t l = 0; l < kGateLanes; l++) rest[l] = x[l] + i;
        gate_sums_lanes(rest, n - i, max, sum, sum_sq);
    }
}

// Rows [first, first + S*N) of fc1 in S vectors of sums, one row per lane
// of N-lane vectors V, for R inputs at once: inputs[r] [18432] -> outs[r]
// [128]. Each N x N tile of the rows is turned into columns once for all R,
// so step j adds to every row of every input its product with entry i + j
// of that input: each sum still takes its products one at a time, in
// ascending input order, and the weights are read once for the R inputs.
template <class V, size_t S, size_t R>
[[gnu::always_inline]] inline void hidden_rows_with(const float* W, const float* B, const float* const* inputs,
                                                    size_t first, float* const* outs) {
    constexpr size_t N = kLanesOf<V>;
    const float* w = W + first * kFlat;  // [S*N][18432]
    V sums[R][S] = {};                   // input r's rows N*s .. N*s + N-1 in sums[r][s]
    for (size_t i = 0; i < kFlat; i += N) {
        for (size_t s = 0; s < S; s++) {
            V tile[N];  // [N rows][N inputs], then [N inputs][N rows]
            for (size_t r = 0; r < N; r++) std::memcpy(&tile[r], w + (N * s + r) * kFlat + i, sizeof(V));
            transpose(tile);
            for (size_t j = 0; j < N; j++) {
                for (size_t r = 0; r < R; r++) sums[r][s] = sums[r][s] + tile[j] * inputs[r][i + j];
            }
        }
    }
    const V zero = {};
    for (size_t r = 0; r < R; r++) {
        for (size_t s = 0; s < S; s++) {
            V bias;
            std::memcpy(&bias, B + first + N * s, sizeof(V));
            V v = sums[r][s] + bias;
            v = v > zero ? v : zero;  // NaN, -0 and negatives -> +0
            std::memcpy(outs[r] + first + N * s, &v, sizeof(V));
        }
    }
}

// hidden_rows_with for count (1 .. R) inputs.
template <class V, size_t S, size_t R>
[[gnu::always_inline]] inline void hidden_rows_upto(const float* W, const float* B, const float* const* inputs,
                                                    size_t count, size_t first, float* const* outs) {
    if constexpr (R > 1) {
        if (count < R) return hidden_rows_upto<V, S, R - 1>(W, B, inputs, count, first, outs);
    }
    hidden_rows_with<V, S, R>(W, B, inputs, first, outs);
}

// ---- Instruction-set forms ---------------------------------------------------

// The register blocking of one form (a struct of these members, one per
// form below), for a register file of kRegisters vectors:
//  - the convolution computes tiles of kConvKernels vectors ConvVector of
//    kernels x kConvPositions positions of one row; the pooled convolution
//    tiles of kPoolKernels vectors x kPoolWindows 2 x 2 windows. A tile's
//    channel sums are in registers, beside its weights and an input
//    broadcast; its running totals too, or on the stack (kConvTotals,
//    kPoolTotals: see Totals) when both would not fit;
//  - fc1 keeps kFc1Sums vectors Fc1Vector of row sums (kFc1Sums x lanes
//    rows at once) beside one lanes x lanes tile of weights.
constexpr int tile_registers(int kernels, int positions, Totals held) {
    return kernels * positions * (held == Totals::in_registers ? 2 : 1) + kernels + 1;
}

template <class B>
constexpr bool blocks_fit() {
    static_assert(tile_registers(B::kConvKernels, B::kConvPositions, B::kConvTotals) <= B::kRegisters,
                  "the convolution's tile fits the registers");
    static_assert(tile_registers(B::kPoolKernels, 4 * B::kPoolWindows, B::kPoolTotals) <= B::kRegisters,
                  "the pooled convolution's tile fits the registers");
    static_assert(kConvGroup % (B::kConvKernels * kLanesOf<typename B::ConvVector>) == 0 &&
                      kConvGroup % (B::kPoolKernels * kLanesOf<typename B::ConvVector>) == 0,
                  "a kernel group is whole tiles");
    static_assert(kLanesOf<typename B::Fc1Vector> + B::kFc1Sums * B::kFc1Inputs + 1 <= B::kRegisters,
                  "fc1's tile, its sums of every input and a broadcast fit");
    static_assert(kFlat % kLanesOf<typename B::Fc1Vector> == 0 && kHidden % B::kFc1Rows == 0,
                  "fc1 in whole tiles and row groups");
    return true;
}

}  // namespace pdcnn::fast::kernels
