// Fast forms of the inference kernels.
//
// Each stage here gives, bit for bit, the result of its plain twin of the
// same name in pdcnn::scalar (cnn.cpp), and classify that of the gate and the
// stages run one by one: every single output still sees its products in the
// order written there, rounded the same way. The speed comes
// only from doing many independent outputs at once -- a convolution's
// kernels side by side in vector lanes at several positions per pass, fc1's
// rows side by side, recordings side by side in the gate, the work split
// across the cores -- never from reordering one output's sum.
//
// One binary serves every x86-64: every kernel exists in AVX-512, AVX2 and
// plain x86-64 (SSE2) forms, and the best one the processor has is used.
// Other processors (ARM64 with NEON) get one form, written in the
// compiler's generic 128-bit vectors. (See "Instruction sets".)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "network.h"
#include "record.h"

namespace pdcnn::fast {

// ---- Instruction sets ------------------------------------------------------

// Every kernel has one form per instruction set: the same source compiled
// for that set's vectors, with register blocks sized to its register file.
// Every function below runs the form it is given, by default the best one
// this processor has (found once, on the first call of best_isa); tests
// pass the others to check them against the scalar twins.
//  - x86_64, avx2, avx512f: plain x86-64 (SSE2), AVX2 and AVX-512, in
//    x86-64 builds only;
//  - vec128: the compiler's generic 128-bit vectors, with 32 registers in
//    mind -- the one form on ARM64 (NEON) and every other processor; on
//    x86-64 it runs on SSE2, only when a test asks for it.
//
// The forms, one line each, in order of preference: the best form is the
// last one this processor runs. X(id, name, runs_here, target, lanes,
// registers):
//   id         its Isa value;              name       isa_name's text;
//   runs_here  true when this processor has its instructions (evaluated
//              after __builtin_cpu_init);
//   target     the attribute its functions are compiled with (empty: the
//              build's own target);
//   lanes      floats in its widest vector; registers  how many it has.
// Adding a form: a line here and its blocking (BlocksOf, cnn_fast.cpp).
#if defined(__x86_64__)
#define PDCNN_KERNEL_FORM_LIST(X)                                                    \
    X(vec128, "vec128", true, , 4, 32)                                               \
    X(x86_64, "x86-64", true, , 4, 16)                                               \
    X(avx2, "avx2", __builtin_cpu_supports("avx2"), [[gnu::target("avx2")]], 8, 16) \
    X(avx512f, "avx512f", __builtin_cpu_supports("avx512f"), [[gnu::target("avx512f")]], 16, 32)
#else
#define PDCNN_KERNEL_FORM_LIST(X) X(vec128, "vec128", true, , 4, 32)
#endif

#define PDCNN_ISA_ID(id, name, runs_here, target, lanes, registers) id,
enum class Isa : uint8_t { PDCNN_KERNEL_FORM_LIST(PDCNN_ISA_ID) };
#undef PDCNN_ISA_ID
Isa best_isa();
std::vector<Isa> runnable_isas();  // every form this processor can run
const char* isa_name(Isa isa);     // "x86-64", "avx2", "avx512f", "vec128"

// ---- Signal gate -----------------------------------------------------------

// The gate's statistics of one recording are calculate_statistics's loop
// (cnn.h): its two sums are chains of dependent adds, already as fast as
// the adder's latency allows; the fast path only stops that loop at the
// recording's last non-zero entry. The maximum alone is a lane loop:

// max |x| over x[0..n), started from |x[0]| and replaced only on a strict >:
// a NaN at x[0] stays the result, a NaN elsewhere never wins (n >= 1).
float max_magnitude(const float* x, uint32_t n, Isa isa = best_isa());

// calculate_statistics of `count` recordings of n entries each (n >= 1),
// values[r] for signals[r], the same bits: kGateRecordings recordings at a
// time run side by side, each sum still one chain in the loop's order, and
// only as far as the recording's last non-zero entry (the zeros after it
// change nothing; they are still counted in the mean's divisor).
constexpr size_t kGateRecordings = 8;
void gate_statistics(const float* const* signals, size_t count, uint32_t n, std::array<float, 3>* values,
                     Isa isa = best_isa());

// The same for recordings stored without their zero tails: signals[r]
// holds lengths[r] entries (0 allowed; beyond n not read), and stands for
// those followed by zeros up to n.
void gate_statistics(const float* const* signals, const uint32_t* lengths, size_t count, uint32_t n,
                     std::array<float, 3>* values, Isa isa = best_isa());

// Same contract as scalar::check_threshold. A verdict on a recording's
// entries up to its last non-zero one is the verdict on the whole: the
// zeros after it never pass.
uint8_t check_threshold(const Model& model, const float value[3], Isa isa = best_isa());

// ---- Stages ----------------------------------------------------------------

// Same contracts as the scalar twins of the same names (cnn.h). Those that
// split their work across threads use up to `workers` of them (0: the
// program's worker_count()).
std::vector<float> generateMatrix(const Model& model, const float value[3], size_t workers = 0,
                                  Isa isa = best_isa());
std::vector<float> convolution(const Model& model_w, const Model& model_b,
                               const float* input_matrix, int32_t input_matrix_length, Isa isa = best_isa());
std::vector<float> pooling(const Model& model_w, const float* input_matrix,
                           uint8_t input_matrix_length, Isa isa = best_isa());
std::vector<float> hidden(const Model& model_w, const Model& model_b, const float* input_matrix,
                          size_t workers = 0, Isa isa = best_isa());

// hidden for count inputs at once, inputs[r] [18432] -> outs[r] [128], the
// same bits as one by one: each row's weights are read once for several
// inputs (as many as the form keeps sums for in registers), and each sum
// still takes its products in ascending input order.
void hidden_together(const Model& model_w, const Model& model_b, const float* const* inputs, size_t count,
                     float* const* outs, size_t workers = 0, Isa isa = best_isa());

// Conv block b (0, 1, 2) of network as classify runs it, the pooling fused:
// bordered [C][L][L] in, next out -- the next block's bordered input
// [K][L'][L'] (only its inside written), or after block 2 the dense layer's
// [128][12][12].
void conv_block(const Network& network, size_t b, const float* bordered, float* next, size_t workers = 0,
                Isa isa = best_isa());

// ---- Gate and network together ---------------------------------------------

// scalar::classify's work, the same bits, on network and signal[0..n): fills
// value as calculate_statistics does and returns check_threshold's verdict;
// for a discharge (1) also sets scores to the [4] class scores. But:
//  - the image is counted on a second core while the gate's sums run (for
//    nothing, when there is no discharge), unless image_ahead is false: a
//    batch whose other recordings keep every core busy counts it after the
//    gate, and only for a discharge;
//  - the conv blocks are fused: each kernel's map is pooled straight into
//    the next block's bordered input;
//  - every map lives in one block of memory, on huge pages where the
//    memory limit allows;
//  - the work is split across up to `workers` threads (0: the program's
//    worker_count()).
// Throws std::bad_alloc for a discharge when that block cannot be had (the
// run then falls back on the scalar twins, which need less).
uint8_t classify(const Network& network, const Model& signal, float value[3], std::vector<float>& scores,
                 bool image_ahead = true, size_t workers = 0, Isa isa = best_isa());

// classify's work after the gate's statistics, for a caller that has them
// (gate_statistics): the verdict, and for a discharge the image and the
// network, counted after the gate.
uint8_t classify_after_gate(const Network& network, const Model& signal, const float value[3],
                            std::vector<float>& scores, size_t workers = 0, Isa isa = best_isa());

// classify_after_gate's network in two halves, for a caller that runs the
// dense layers of several recordings together. conv_network: the image of
// a signal that passed the gate with value, and the three conv blocks, to
// flat [128][12][12], the dense layer's input (throws std::bad_alloc when
// its maps cannot be had). dense_together: fc1 and the output layer of
// count such inputs, flats[r] -> scores[r] [4], fc1's 9.4 MB of weights
// read once for several of them (hidden_together).
void conv_network(const Network& network, const Model& signal, const float value[3], float* flat,
                  size_t workers = 0, Isa isa = best_isa());
void dense_together(const Network& network, const float* const* flats, size_t count, std::vector<float>* scores,
                    size_t workers = 0, Isa isa = best_isa());

}  // namespace pdcnn::fast
