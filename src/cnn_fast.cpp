// Fast forms of the inference kernels (see cnn_fast.h). The plain twin each
// one must match, bit for bit, is in cnn.cpp under pdcnn::scalar.
#include "cnn_fast.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "cnn.h"
#include "huge_pages.h"
#include "parallel.h"
#include "cnn_kernels.h"
#include "fp_rules.h"

namespace pdcnn::fast {

using namespace kernels;  // the bodies (cnn_kernels.h)

namespace {

// A form of the kernels: the bodies of cnn_kernels.h compiled for one
// instruction set, with its blocking (see "Instruction-set forms" below);
// the stages take the form to run as an argument.
struct Kernels {
    size_t (*signal_end)(const float* x, size_t n);
    float (*max_magnitude)(const float* x, size_t n);
    void (*gate_sums)(const float* const* x, size_t n, float* max, float* sum, float* sum_sq);
    bool (*any_score_above)(const float* x, size_t n, float mean, float deviation);
    void (*image_rows)(const float* x, size_t n, float width, int32_t* rows);
    void (*pool_map)(const float* in, size_t in_stride, size_t H, float* out, size_t out_stride);
    void (*conv_rows)(const ConvJob& job, size_t g, size_t r0, size_t rows, size_t Q, float* out);
    void (*conv_pool_row)(const ConvJob& job, size_t g, size_t i, size_t H, float* out);
    void (*hidden_rows)(const float* W, const float* B, const float* const* inputs, size_t count, size_t first,
                        float* const* outs);
    size_t hidden_rows_at_once;  // the rows one hidden_rows call computes
    size_t hidden_inputs_at_once;  // the most inputs one hidden_rows call takes
    float (*product_sum)(float a, float b, float c);  // a * b + c, for the fp-rules probe
};
const Kernels& kernels_of(Isa isa);


// Counts the rows of n consecutive entries into counts [copy][row]. Most
// entries of a signal fall into the same few rows; spreading them over
// kCountCopies histograms keeps each increment from waiting on the last.
void count_rows(const Kernels& forms, const float* x, size_t n, float width,
                uint32_t counts[kCountCopies][kRows + 1]) {
    int32_t rows[kChunk];  // [512]
    for (size_t i = 0; i < n; i += kChunk) {
        const size_t m = std::min(kChunk, n - i);
        forms.image_rows(x + i, m, width, rows);
        size_t j = 0;
        for (; j + kCountCopies <= m; j += kCountCopies) {
            for (size_t copy = 0; copy < kCountCopies; copy++) counts[copy][rows[j + copy]]++;
        }
        for (; j < m; j++) counts[0][rows[j]]++;
    }
}

// Columns [first, last) of the image of signal[0..maxlength) with rows
// max / kRows wide, written to image[row * stride + column]. Column c holds
// entries [c*x, (c+1)*x), the last one also every entry beyond, as the clamp
// of i / x to 99 does. Zeros are not counted, so the columns stop at the
// signal's last non-zero entry (a short recording's zero tail).
void image_columns(const Kernels& forms, const float* signal, uint32_t maxlength, float max, float* image,
                   size_t stride, size_t first, size_t last) {
    const size_t x = static_cast<uint16_t>(maxlength / kColumns);  // entries per column
    const float y = max / kRowsAsFloat;                              // magnitude per row
    const size_t filled = forms.signal_end(signal, maxlength);
    for (size_t column = first; column < last; column++) {
        const size_t begin = std::min(column * x, filled);
        const size_t end = std::min(column + 1 == kColumns ? maxlength : column * x + x, filled);
        uint32_t counts[kCountCopies][kRows + 1] = {};  // [copy][row, or kSkipRow]
        count_rows(forms, signal + begin, end - begin, y, counts);
        for (size_t row = 0; row < kRows; row++) {
            uint32_t count = 0;
            for (size_t copy = 0; copy < kCountCopies; copy++) count += counts[copy][row];
            // Whole counts are exact floats up to 2^24, where repeated
            // += 1.0f stops growing.
            image[row * stride + column] = static_cast<float>(std::min(count, kExactCount));
        }
    }
}

ConvJob conv_job(const float* packed, size_t K, size_t C, const float* X, size_t L) {
    return {X, packed, C, K, L, conv_groups(K)};
}

// Group g's pooled row i, pooled [H][kConvGroup], copied into row i of
// every kernel of the group that exists: next + k*plane + i*stride.
void scatter_pooled(const ConvJob& job, size_t g, const float* pooled, size_t H, float* next, size_t plane,
                    size_t stride, size_t i) {
    const size_t kernels = std::min(kConvGroup, job.K - g * kConvGroup);
    for (size_t k = 0; k < kernels; k++) {
        float* row = next + (g * kConvGroup + k) * plane + i * stride;
        for (size_t q = 0; q < H; q++) row[q] = pooled[q * kConvGroup + k];
    }
}

// The 128-bit form has NEON's 32 registers in mind: 4 vectors (16
// kernels) x 3 positions, totals and sums in 24 of them. AVX-512 keeps
// 2 vectors (32 kernels) x 4 positions, and one vector x two pooling
// windows, totals and sums in registers. SSE and AVX2 have 16 registers
// and pin each tap's sums (kPinTaps; see pin_in_register): SSE pools one
// window of one vector with its totals in registers, AVX2 one window of
// two vectors with its totals on the stack. fc1 streams its rows once:
// SSE and AVX2 ran fastest on 8 rows at a time, AVX2 in 128-bit vectors
// (GCC splits its unaligned 256-bit loads in two); AVX-512 on 16 rows in
// one vector (8 rows in 256-bit vectors were slower, with the weights on
// the store's 2 MiB pages).
// One form's blocking: the vectors of each kernel, the register file the
// tiles are held to (blocks_fit), the convolution's tile (kernel vectors x
// positions) and where its totals live, the pooled tile (kernel vectors x
// windows), whether each tap's sums are pinned, and fc1's vectors of rows
// and inputs per pass.
template <class Conv, class Gate, class Fc1, int Registers, int ConvKernels, int ConvPositions, Totals ConvTotals,
          int PoolKernels, int PoolWindows, Totals PoolTotals, bool PinTaps, size_t Fc1Sums, size_t Fc1Inputs>
struct Blocking {
    using ConvVector = Conv;
    using GateVector = Gate;
    using Fc1Vector = Fc1;
    static constexpr int kRegisters = Registers;
    static constexpr int kConvKernels = ConvKernels, kConvPositions = ConvPositions;
    static constexpr Totals kConvTotals = ConvTotals;
    static constexpr int kPoolKernels = PoolKernels, kPoolWindows = PoolWindows;
    static constexpr Totals kPoolTotals = PoolTotals;
    static constexpr bool kPinTaps = PinTaps;
    static constexpr size_t kFc1Sums = Fc1Sums, kFc1Rows = Fc1Sums * kLanesOf<Fc1>;
    static constexpr size_t kFc1Inputs = Fc1Inputs;
};

template <Isa>
struct BlocksOf;  // a form's blocking

constexpr Totals kInRegisters = Totals::in_registers, kOnStack = Totals::on_stack;
// clang-format off
//                                            conv     gate     fc1      regs conv K, P, totals     pool K, W, totals      pin    fc1 sums, inputs
template <> struct BlocksOf<Isa::vec128>  : Blocking<Floats4,  Floats4, Floats4,  32, 4, 3, kInRegisters, 1, 2, kInRegisters, false, 4, 4> {};
#if defined(__x86_64__)
template <> struct BlocksOf<Isa::x86_64>  : Blocking<Floats4,  Floats4, Floats4,  16, 2, 3, kInRegisters, 1, 1, kInRegisters, true,  2, 4> {};
template <> struct BlocksOf<Isa::avx2>    : Blocking<Floats8,  Floats8, Floats4,  16, 2, 2, kInRegisters, 2, 1, kOnStack,     true,  2, 4> {};
template <> struct BlocksOf<Isa::avx512f> : Blocking<Floats16, Floats8, Floats16, 32, 2, 4, kInRegisters, 1, 2, kInRegisters, false, 1, 8> {};
#endif
// clang-format on

// Defines name_kernels, the forms of every kernel compiled with the
// attribute `target` (empty: the build's own target) and blocked as B.
#define PDCNN_KERNEL_FORMS(name, target, B)                                                             \
    static_assert(blocks_fit<B>());                                                                     \
    target size_t name##_signal_end(const float* x, size_t n) { return signal_end_lanes(x, n); }        \
    target float name##_max_magnitude(const float* x, size_t n) { return max_magnitude_lanes(x, n); }   \
    target void name##_gate_sums(const float* const* x, size_t n, float* max, float* sum,               \
                                 float* sum_sq) {                                                       \
        gate_sums_tiles<B::GateVector>(x, n, max, sum, sum_sq);                                         \
    }                                                                                                   \
    target bool name##_any_score_above(const float* x, size_t n, float mean, float deviation) {         \
        return any_score_above(x, n, mean, deviation);                                                  \
    }                                                                                                   \
    target void name##_image_rows(const float* x, size_t n, float width, int32_t* rows) {               \
        image_rows(x, n, width, rows);                                                                  \
    }                                                                                                   \
    target void name##_pool_map(const float* in, size_t in_stride, size_t H, float* out,                \
                                size_t out_stride) {                                                    \
        pool_map(in, in_stride, H, out, out_stride);                                                    \
    }                                                                                                   \
    target void name##_conv_rows(const ConvJob& job, size_t g, size_t r0, size_t rows, size_t Q,        \
                                 float* out) {                                                          \
        conv_rows_with<B::ConvVector, B::kConvKernels, B::kConvPositions, B::kConvTotals, B::kPinTaps>(job, g, r0, rows, Q, out);    \
    }                                                                                                   \
    target void name##_conv_pool_row(const ConvJob& job, size_t g, size_t i, size_t H, float* out) {    \
        conv_pool_row_with<B::ConvVector, B::kPoolKernels, B::kPoolWindows, B::kPoolTotals, B::kPinTaps>(job, g, i, H, out);         \
    }                                                                                                   \
    target void name##_hidden_rows(const float* W, const float* Bias, const float* const* inputs,       \
                                   size_t count, size_t first, float* const* outs) {                    \
        hidden_rows_upto<B::Fc1Vector, B::kFc1Sums, B::kFc1Inputs>(W, Bias, inputs, count, first, outs); \
    }                                                                                                   \
    target float name##_product_sum(float a, float b, float c) { return a * b + c; }                    \
    constexpr Kernels name##_kernels = {name##_signal_end,      name##_max_magnitude, name##_gate_sums, \
                                        name##_any_score_above, name##_image_rows,    name##_pool_map,  \
                                        name##_conv_rows, name##_conv_pool_row,       name##_hidden_rows,   B::kFc1Rows, B::kFc1Inputs, \
                                        name##_product_sum};

#define PDCNN_FORM(id, name, runs_here, target, lanes, registers) \
    PDCNN_KERNEL_FORMS(id, target, BlocksOf<Isa::id>)                 \
    static_assert(BlocksOf<Isa::id>::kRegisters == registers, "the blocking is for this register file");
PDCNN_KERNEL_FORM_LIST(PDCNN_FORM)
#undef PDCNN_FORM
#undef PDCNN_KERNEL_FORMS

const Kernels& kernels_of(Isa isa) {
    switch (isa) {
#define PDCNN_FORM_KERNELS(id, name, runs_here, target, lanes, registers) \
    case Isa::id: return id##_kernels;
        PDCNN_KERNEL_FORM_LIST(PDCNN_FORM_KERNELS)
#undef PDCNN_FORM_KERNELS
    }
    return vec128_kernels;  // not reached: every form has its case
}

}  // namespace

// ---- Instruction sets ------------------------------------------------------

std::vector<Isa> runnable_isas() {
#if defined(__x86_64__)
    __builtin_cpu_init();
#endif
    std::vector<Isa> forms;
#define PDCNN_IF_RUNS(id, name, runs_here, target, lanes, registers) \
    if (runs_here) forms.push_back(Isa::id);
    PDCNN_KERNEL_FORM_LIST(PDCNN_IF_RUNS)
#undef PDCNN_IF_RUNS
    return forms;
}

Isa best_isa() {
    static const Isa best = runnable_isas().back();
    return best;
}

const char* isa_name(Isa isa) {
    switch (isa) {
#define PDCNN_NAME(id, name, runs_here, target, lanes, registers) \
    case Isa::id: return name;
        PDCNN_KERNEL_FORM_LIST(PDCNN_NAME)
#undef PDCNN_NAME
    }
    return "?";
}

// ---- Signal gate -----------------------------------------------------------

float max_magnitude(const float* x, uint32_t n, Isa isa) { return kernels_of(isa).max_magnitude(x, n); }

namespace {

// The gate's figures from the sums over a recording of n entries, as
// calculate_statistics ends.
void gate_figures(float max, float sum, float sum_sq, uint32_t n, float value[3]) {
    const float count = static_cast<float>(n);
    value[0] = max;
    value[1] = sum / count;
    const float variance = (sum_sq / count) - (value[1] * value[1]);
    value[2] = std::sqrt(variance);
}

// calculate_statistics of one recording, its loop stopped at the end of the
// signal: one chain per sum, in that loop's order.
void statistics(const Kernels& forms, const Model& signal, float value[3]) {
    const float* x = signal.array;  // [maxlength]
    const size_t end = forms.signal_end(x, signal.maxlength);
    float max = std::fabs(x[0]);
    float sum = 0.0f;
    float sum_sq = 0.0f;
    for (size_t i = 0; i < end; i++) {
        float abs_val = std::fabs(x[i]);
        if (abs_val > max) max = abs_val;  // NaN never replaces the max
        sum = sum + abs_val;
        sum_sq = (abs_val * abs_val) + sum_sq;
    }
    gate_figures(max, sum, sum_sq, signal.maxlength, value);
}

}  // namespace

void gate_statistics(const float* const* signals, size_t count, uint32_t n, std::array<float, 3>* values,
                     Isa isa) {
    const std::vector<uint32_t> lengths(count, n);
    gate_statistics(signals, lengths.data(), count, n, values, isa);
}

void gate_statistics(const float* const* signals, const uint32_t* lengths, size_t count, uint32_t n,
                     std::array<float, 3>* values, Isa isa) {
    // Where a recording has ended, its lane reads these instead: zeros,
    // which change nothing.
    static const float zeros[kZeroRun] = {};
    const Kernels& forms = kernels_of(isa);
    for (size_t first = 0; first < count; first += kGateLanes) {
        // A short last group repeats its first recording in the spare lanes.
        const float* x[kGateLanes];
        size_t end[kGateLanes];
        float max[kGateLanes], sum[kGateLanes], sum_sq[kGateLanes];
        size_t run = 0;  // the group's last end
        for (size_t l = 0; l < kGateLanes; l++) {
            const size_t r = first + l < count ? first + l : first;
            x[l] = signals[r];
            end[l] = l > 0 && r == first ? end[0] : forms.signal_end(x[l], std::min(lengths[r], n));
            max[l] = end[l] > 0 ? std::fabs(x[l][0]) : 0.0f;  // |x[0]|: +0 when it is a zero
            sum[l] = 0.0f;
            sum_sq[l] = 0.0f;
            run = std::max(run, end[l]);
        }
        // Pieces [begin, stop) in which every lane either still has values
        // or has ended: they stop at each lane's end.
        for (size_t begin = 0, stop; begin < run; begin = stop) {
            stop = std::min(run, begin + kZeroRun);
            for (size_t l = 0; l < kGateLanes; l++) {
                if (end[l] > begin) stop = std::min(stop, end[l]);
            }
            const float* piece[kGateLanes];
            for (size_t l = 0; l < kGateLanes; l++) piece[l] = end[l] > begin ? x[l] + begin : zeros;
            forms.gate_sums(piece, stop - begin, max, sum, sum_sq);
        }
        for (size_t l = 0; l < kGateLanes && first + l < count; l++) {
            gate_figures(max[l], sum[l], sum_sq[l], n, values[first + l].data());
        }
    }
}

uint8_t check_threshold(const Model& model, const float value[3], Isa isa) {
    const Kernels& forms = kernels_of(isa);
    const size_t end = forms.signal_end(model.array, model.maxlength);  // zeros after it never pass
    return forms.any_score_above(model.array, end, value[1], value[2]) ? 1 : 0;
}

// ---- Stages ----------------------------------------------------------------

std::vector<float> generateMatrix(const Model& model, const float value[3], size_t workers, Isa isa) {
    std::vector<float> image(kRows * kColumns, 0.0f);  // [100 rows][100 columns]
    parallel_for(kColumns, workers, [&](size_t first, size_t last) {
        image_columns(kernels_of(isa), model.array, model.maxlength, value[0], image.data(), kColumns, first,
                      last);
    });
    return image;
}

std::vector<float> convolution(const Model& model_w, const Model& model_b,
                               const float* input_matrix, int32_t input_matrix_length, Isa isa) {
    const size_t L = static_cast<size_t>(input_matrix_length);
    const size_t R = L - 2;
    const size_t K = model_w.num_kernels, C = model_w.channel;
    std::vector<float> out(K * R * R, 0.0f);  // [K][R][R]
    if (K == 0 || R == 0) return out;
    std::vector<float> packed(packed_conv_floats(K, C));
    pack_conv(model_w.array, model_b.array, K, C, packed.data());
    const ConvJob job = conv_job(packed.data(), K, C, input_matrix, L);
    std::vector<float> maps(job.G * R * R * kConvGroup);  // [G][R][R][kConvGroup]
    const Kernels& forms = kernels_of(isa);
    parallel_for(job.G * R, [&](size_t first, size_t last) {
        for (size_t unit = first; unit < last; unit++) {  // group unit / R, row unit % R
            const size_t g = unit / R, r = unit % R;
            forms.conv_rows(job, g, r, 1, R, maps.data() + (g * R + r) * R * kConvGroup);
        }
    });
    for (size_t k = 0; k < K; k++) {
        const float* map = maps.data() + (k / kConvGroup) * R * R * kConvGroup + k % kConvGroup;
        for (size_t p = 0; p < R * R; p++) out[k * R * R + p] = map[p * kConvGroup];
    }
    return out;
}

std::vector<float> pooling(const Model& model_w, const float* input_matrix,
                           uint8_t input_matrix_length, Isa isa) {
    const size_t L = input_matrix_length;
    const size_t H = L / 2;
    const size_t K = model_w.num_kernels;
    std::vector<float> pooled(K * H * H, 0.0f);  // [K][H][H]
    for (size_t n = 0; n < K && H > 0; n++) {
        kernels_of(isa).pool_map(input_matrix + n * L * L, L, H, pooled.data() + n * H * H, H);
    }
    return pooled;
}

std::vector<float> hidden(const Model& model_w, const Model& model_b, const float* input_matrix,
                          size_t workers, Isa isa) {
    std::vector<float> hidden_values(kHidden, 0.0f);  // [128]
    float* out = hidden_values.data();
    hidden_together(model_w, model_b, &input_matrix, 1, &out, workers, isa);
    return hidden_values;
}

void hidden_together(const Model& model_w, const Model& model_b, const float* const* inputs, size_t count,
                     float* const* outs, size_t workers, Isa isa) {
    const float* W = model_w.array;  // [128][18432]
    const float* B = model_b.array;  // [128]
    const Kernels& forms = kernels_of(isa);
    const size_t rows = forms.hidden_rows_at_once;
    for (size_t first = 0; first < count; first += forms.hidden_inputs_at_once) {
        const size_t n = std::min(forms.hidden_inputs_at_once, count - first);
        parallel_for(kHidden / rows, workers, [&](size_t begin, size_t end) {
            for (size_t group = begin; group < end; group++) {
                forms.hidden_rows(W, B, inputs + first, n, group * rows, outs + first);
            }
        });
    }
}

// ---- Gate and network together ---------------------------------------------

namespace {

// Sides: image 100, bordered 102 -> conv 100 -> pool 50, bordered 52
// -> conv 50 -> pool 25, bordered 27 -> conv 25 -> pool 12.
constexpr size_t kL1 = kSide1 + 2;   // 102
constexpr size_t kL2 = kSide2 + 2;   // 52
constexpr size_t kL3 = kSide3 + 2;   // 27
constexpr size_t kH3 = kPooledSide;  // 12
constexpr size_t kBordered = kL1 * kL1 + kConv1Kernels * kL2 * kL2 + kConv2Kernels * kL3 * kL3;

// Every map of the fused run, in one block of memory.
struct Maps {
    HugeFloats memory;
    float* image;  // [1][102][102] the image, bordered
    float* map2;   // [32][52][52] pooled block 1, bordered
    float* map3;   // [64][27][27] pooled block 2, bordered
    float* map4;   // [128][12][12] pooled block 3: the dense layer's input

    Maps() : memory(kBordered + kFlat) {
        image = memory.data();
        map2 = image + kL1 * kL1;
        map3 = map2 + kConv1Kernels * kL2 * kL2;
        map4 = map3 + kConv2Kernels * kL3 * kL3;
        std::memset(image, 0, kBordered * sizeof(float));  // the zero borders
    }
};

// One conv block on up to `workers` cores, one pooled row of a kernel
// group at a time: the conv outputs of each window are pooled in registers
// as they are made, and the row is copied into row i of every kernel's
// channel of the next block's input, next + k*plane + i*stride. Only the
// outputs the pooling reads are computed (an odd side's last row and
// column are not).
void conv_pool(const Kernels& forms, const ConvJob& job, float* next, size_t plane, size_t stride, size_t workers) {
    const size_t H = (job.L - 2) / 2;
        parallel_for(job.G * H, workers, [&](size_t first, size_t last) {
        alignas(64) float pooled[kSide1 / 2 * kConvGroup];  // [H][kConvGroup]
        for (size_t unit = first; unit < last; unit++) {  // group unit / H, pooled row unit % H
            const size_t g = unit / H, i = unit % H;
            forms.conv_pool_row(job, g, i, H, pooled);
            scatter_pooled(job, g, pooled, H, next, plane, stride, i);
        }
    });
}

// The three conv blocks of network; their inputs are set once the maps exist.
void conv_blocks(const Network& network, ConvJob (&blocks)[3]) {
    blocks[0] = conv_job(network.packed_conv(0), kConv1Kernels, 1, nullptr, kL1);
    blocks[1] = conv_job(network.packed_conv(1), kConv2Kernels, kConv1Kernels, nullptr, kL2);
    blocks[2] = conv_job(network.packed_conv(2), kConv3Kernels, kConv2Kernels, nullptr, kL3);
}

// For a signal that passed the gate: its image, unless maps already holds
// it, then the conv blocks, into maps->map4.
void conv_network_in(const Network& network, const Model& signal, const float value[3], size_t workers, Isa isa,
                     Maps& maps, bool image_counted) {
    const Kernels& forms = kernels_of(isa);
    ConvJob blocks[3];
    conv_blocks(network, blocks);
    if (!image_counted) {
        image_columns(forms, signal.array, signal.maxlength, value[0], maps.image + kL1 + 1, kL1, 0, kColumns);
    }
    blocks[0].X = maps.image;
    blocks[1].X = maps.map2;
    blocks[2].X = maps.map3;
    conv_pool(forms, blocks[0], maps.map2 + kL2 + 1, kL2 * kL2, kL2, workers);
    conv_pool(forms, blocks[1], maps.map3 + kL3 + 1, kL3 * kL3, kL3, workers);
    conv_pool(forms, blocks[2], maps.map4, kH3 * kH3, kH3, workers);
}

// The image (unless maps holds it), the conv blocks and the head.
uint8_t network_after_gate(const Network& network, const Model& signal, const float value[3],
                           std::vector<float>& scores, size_t workers, Isa isa, std::unique_ptr<Maps> maps) {
    const bool image_counted = maps != nullptr;
    if (!maps) maps = std::make_unique<Maps>();
    conv_network_in(network, signal, value, workers, isa, *maps, image_counted);
    const float* flat = maps->map4;
    dense_together(network, &flat, 1, &scores, workers, isa);
    return 1;
}

}  // namespace

void conv_block(const Network& network, size_t b, const float* bordered, float* next, size_t workers, Isa isa) {
    ConvJob blocks[3];
    conv_blocks(network, blocks);
    blocks[b].X = bordered;
    const size_t side = b == 0 ? kL2 : b == 1 ? kL3 : kH3;  // of next
    const size_t inside = b == 2 ? 0 : side + 1;
    conv_pool(kernels_of(isa), blocks[b], next + inside, side * side, side, workers);
}

void conv_network(const Network& network, const Model& signal, const float value[3], float* flat, size_t workers,
                  Isa isa) {
    Maps maps;
    conv_network_in(network, signal, value, workers, isa, maps, false);
    std::memcpy(flat, maps.map4, kFlat * sizeof(float));
}

void dense_together(const Network& network, const float* const* flats, size_t count, std::vector<float>* scores,
                    size_t workers, Isa isa) {
    std::vector<float> hidden_values(count * kHidden);  // [count][128]
    std::vector<float*> outs(count);
    for (size_t r = 0; r < count; r++) outs[r] = hidden_values.data() + r * kHidden;
    hidden_together(tensor_record(network, kFc1Weight), tensor_record(network, kFc1Bias), flats, count, outs.data(),
                    workers, isa);
    for (size_t r = 0; r < count; r++) {
        scores[r] = output(tensor_record(network, kFc2Weight), tensor_record(network, kFc2Bias), outs[r]);  // [4]
    }
}

uint8_t classify(const Network& network, const Model& signal, float value[3], std::vector<float>& scores,
                 bool image_ahead, size_t workers, Isa isa) {
    std::unique_ptr<Maps> maps;
    if (image_ahead) {
        // The maps come first, so that the image can be counted while the
        // gate sums. Without them the verdict still decides: no discharge is
        // reported as usual, a discharge ends in bad_alloc.
        try {
            maps = std::make_unique<Maps>();
        } catch (const std::bad_alloc&) {
        }
        // The sums take as long as they take, one dependent add after
        // another. The image needs only the maximum, which a second core
        // finds by itself in the meantime.
        parallel_for(2, workers, [&](size_t first, size_t last) {
            for (size_t part = first; part < last; part++) {
                if (part == 0) {
                    statistics(kernels_of(isa), signal, value);
                } else if (maps) {
                    const float max = max_magnitude(signal.array, signal.maxlength, isa);  // == value[0]
                    image_columns(kernels_of(isa), signal.array, signal.maxlength, max, maps->image + kL1 + 1,
                                  kL1, 0, kColumns);
                }
            }
        });
    } else {
        statistics(kernels_of(isa), signal, value);
    }
    if (fast::check_threshold(signal, value, isa) == 0) return 0;
    if (!maps && image_ahead) throw std::bad_alloc();
    return network_after_gate(network, signal, value, scores, workers, isa, std::move(maps));
}

uint8_t classify_after_gate(const Network& network, const Model& signal, const float value[3],
                            std::vector<float>& scores, size_t workers, Isa isa) {
    if (fast::check_threshold(signal, value, isa) == 0) return 0;
    return network_after_gate(network, signal, value, scores, workers, isa, nullptr);
}

}  // namespace pdcnn::fast

// Through the form this processor runs, so that it is compiled as its kernels are.
float pdcnn::probe::cnn_fast_product_sum(float a, float b, float c) {
    return pdcnn::fast::kernels_of(pdcnn::fast::best_isa()).product_sum(a, b, c);
}
