// The inference pipeline. The kernels under pdcnn::scalar are the plain,
// literal loops: the order of every sum is part of the result, so keep them
// as written. Their fast forms (cnn_fast.cpp) must give the same bits; the
// stage functions below pick one or the other.
#include "cnn.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <new>

#include "cnn_fast.h"
#include "exp_float.h"
#include "console_text.h"
#include "twins.h"
#include "fp_rules.h"

namespace pdcnn {

namespace {

constexpr float kThreshold = 20.0f;      // discharge: more than 20 sigma above the mean
constexpr uint32_t kImageCells = kImageSide * kImageSide;
constexpr int32_t kLastBin = static_cast<int32_t>(kImageSide) - 1;
constexpr uint32_t kSide1 = kImageSide;  // 100 -> conv -> pool
constexpr uint32_t kSide2 = kSide1 / 2;  // 50
constexpr uint32_t kSide3 = kSide2 / 2;  // 25
static_assert(kSide3 / 2 == kPooledSide, "three 2x2 poolings: 100 -> 50 -> 25 -> 12");
static_assert(kSide1 <= 255, "pooling takes its side as an 8-bit value");
static_assert(kConv3Kernels * kPooledSide * kPooledSide == kFlat, "dense input = last map");
static_assert(kSignalLength / 100 >= 1 && kSignalLength / 100 <= 0xFFFF,
              "the time bin width of the signal fits 16 bits and is not zero");

// Frees a buffer now rather than at the end of the scope.
void release(std::vector<float>& buffer) { std::vector<float>().swap(buffer); }

// Row of an amplitude quotient: truncated toward zero, NaN and anything
// outside int32 go to row 0, then clamped to 0..99.
int32_t amplitude_bin(float quotient) {
    int32_t bin = 0;
    if (!std::isnan(quotient) && quotient >= -2147483648.0f && quotient < 2147483648.0f) {
        bin = static_cast<int32_t>(quotient);
    }
    if (bin < 0) bin = 0;
    if (bin > kLastBin) bin = kLastBin;
    return bin;
}

}  // namespace

// ---- Signal gate -----------------------------------------------------------

// One form only: the two sums are chains of dependent adds, each step
// rounded from the one before, so this loop already runs at the adder's
// latency; the maximum rides along for free.
void calculate_statistics(const Model& model, float value[3]) {
    const float* x = model.array;  // [maxlength]
    float sum = 0.0f;
    float sum_sq = 0.0f;
    value[0] = std::fabs(x[0]);
    for (uint32_t i = 0; i < model.maxlength; i++) {
        float abs_val = std::fabs(x[i]);
        if (abs_val > value[0]) value[0] = abs_val;  // NaN never replaces the max
        sum = sum + abs_val;
        sum_sq = (abs_val * abs_val) + sum_sq;
    }
    float n = static_cast<float>(model.maxlength);
    value[1] = sum / n;
    float variance = (sum_sq / n) - (value[1] * value[1]);  // not clamped at 0
    value[2] = std::sqrt(variance);
}

// ---- Scalar twins ----------------------------------------------------------

namespace scalar {

// Signal gate

uint8_t check_threshold(const Model& model, const float value[3]) {
    const float* x = model.array;  // [maxlength]
    for (uint32_t i = 0; i < model.maxlength; i++) {
        float K = (std::fabs(x[i]) - value[1]) / value[2];
        if (K > kThreshold) return 1;  // a NaN score never passes
    }
    return 0;
}

// Amplitude-time image

std::vector<float> generateMatrix(const Model& model, const float value[3]) {
    const float* signal = model.array;                // [maxlength]
    std::vector<float> CNN_data(kImageCells, 0.0f);   // [100 rows][100 columns]
    const uint16_t x = static_cast<uint16_t>(model.maxlength / 100);  // entries per column
    const float y = value[0] / 100.0f;                // magnitude per row
    for (uint32_t i = 0; i < model.maxlength; i++) {
        float absolutevalue = std::fabs(signal[i]);
        if (absolutevalue == 0.0f) continue;          // zero and -0 are not counted; NaN is
        uint32_t column = i / x;
        int32_t xIndex = column > static_cast<uint32_t>(kLastBin) ? kLastBin
                                                                    : static_cast<int32_t>(column);
        int32_t yIndex = amplitude_bin(absolutevalue / y);
        CNN_data[yIndex * kImageSide + xIndex] += 1.0f;
    }
    return CNN_data;
}

// Convolution stage

std::vector<float> convolution(const Model& model_w, const Model& model_b,
                               const float* input_matrix, int32_t input_matrix_length) {
    const int32_t im_l = input_matrix_length;
    const int32_t cr_l = im_l - 2;
    const size_t L = static_cast<size_t>(im_l);
    const size_t R = static_cast<size_t>(cr_l);
    const size_t C = model_w.channel;
    const size_t K = model_w.num_kernels;
    const float* W = model_w.array;  // [K][C][3][3]
    const float* B = model_b.array;  // [K]
    const float* X = input_matrix;   // [C][L][L]
    std::vector<float> _conv_rlst(K * R * R, 0.0f);  // [K][R][R] sums of one input channel
    std::vector<float> conv_rlst(K * R * R, 0.0f);   // [K][R][R] sums over channels so far

    for (size_t c = 0; c < C; c++) {
        for (size_t k = 0; k < K; k++) {
            for (size_t r = 0; r < R; r++) {
                for (size_t q = 0; q < R; q++) {
                    float conv_temp = 0.0f;
                    for (size_t x = 0; x < 3; x++) {
                        for (size_t y = 0; y < 3; y++) {
                            conv_temp = conv_temp + W[(k * C + c) * 9 + 3 * x + y] *
                                                        X[c * L * L + (r + x) * L + (q + y)];
                        }
                    }
                    _conv_rlst[k * R * R + r * R + q] = conv_temp;
                }
            }
        }
        for (size_t i = 0; i < K * R * R; i++) {
            conv_rlst[i] = conv_rlst[i] + _conv_rlst[i];
        }
    }
    for (size_t k = 0; k < K; k++) {
        for (size_t i = k * R * R; i < (k + 1) * R * R; i++) {
            float v = conv_rlst[i] + B[k];
            conv_rlst[i] = v > 0.0f ? v : 0.0f;  // NaN, -0 and negatives -> +0
        }
    }
    return conv_rlst;
}

std::vector<float> pooling(const Model& model_w, const float* input_matrix,
                           uint8_t input_matrix_length) {
    const uint8_t im_l = input_matrix_length;
    const size_t L = im_l;
    const size_t H = L / 2;
    const size_t K = model_w.num_kernels;
    const float* X = input_matrix;                // [K][L][L]
    std::vector<float> pool_rslt(K * H * H, 0.0f);  // [K][H][H]
    for (size_t n = 0; n < K; n++) {
        for (size_t r = 0; r < H; r++) {
            for (size_t q = 0; q < H; q++) {
                float pool_temp = 0.0f;
                for (size_t x = 0; x < 2; x++) {
                    for (size_t y = 0; y < 2; y++) {
                        float v = X[n * L * L + (2 * r + x) * L + (2 * q + y)];
                        if (v >= pool_temp) pool_temp = v;  // NaN never taken; later of equals
                    }
                }
                pool_rslt[n * H * H + r * H + q] = pool_temp;
            }
        }
    }
    return pool_rslt;
}

// Classifier head: the first dense layer

std::vector<float> hidden(const float* input_matrix) {
    const float* W = fc1_weight.array;  // [128][18432]
    const float* B = fc1_bias.array;    // [128]
    std::vector<float> affine1_rslt(kHidden, 0.0f);  // [128]
    for (uint8_t n = 0; n < kHidden; n++) {
        float affine1_temp = 0.0f;
        for (uint32_t i = 0; i < kFlat; i++) {
            affine1_temp = affine1_temp + W[n * kFlat + i] * input_matrix[i];
        }
        affine1_temp = affine1_temp + B[n];
        affine1_rslt[n] = affine1_temp > 0.0f ? affine1_temp : 0.0f;
    }
    return affine1_rslt;
}

}  // namespace scalar

// ---- Stages: the fast form, or the scalar twin with use_scalar_twins -------

uint8_t check_threshold(const Model& model, const float value[3]) {
    if (use_scalar_twins) return scalar::check_threshold(model, value);
    return fast::check_threshold(model, value);
}

std::vector<float> generateMatrix(const Model& model, const float value[3]) {
    if (use_scalar_twins) return scalar::generateMatrix(model, value);
    return fast::generateMatrix(model, value);
}

// A row copy per input row; cheap next to the convolution that follows, so
// it has a single form.
std::vector<float> expand(const float* old_matrix, int32_t old_matrix_length, int32_t layer) {
    const size_t N = static_cast<size_t>(old_matrix_length);
    const size_t C = static_cast<size_t>(layer);
    const size_t P = N + 2;
    std::vector<float> new_matrix(C * P * P, 0.0f);  // [C][P][P]
    for (size_t l = 0; l < C; l++) {
        for (size_t i = 0; i < N; i++) {
            for (size_t j = 0; j < N; j++) {
                new_matrix[l * P * P + (i + 1) * P + (j + 1)] = old_matrix[l * N * N + i * N + j];
            }
        }
    }
    return new_matrix;
}

std::vector<float> convolution(const Model& model_w, const Model& model_b,
                               const float* input_matrix, int32_t input_matrix_length) {
    if (use_scalar_twins) return scalar::convolution(model_w, model_b, input_matrix, input_matrix_length);
    return fast::convolution(model_w, model_b, input_matrix, input_matrix_length);
}

std::vector<float> pooling(const Model& model_w, const float* input_matrix,
                           uint8_t input_matrix_length) {
    if (use_scalar_twins) return scalar::pooling(model_w, input_matrix, input_matrix_length);
    return fast::pooling(model_w, input_matrix, input_matrix_length);
}

std::vector<float> hidden(const float* input_matrix) {
    if (use_scalar_twins) return scalar::hidden(input_matrix);
    return fast::hidden(input_matrix);
}

// ---- Classifier head: the output layer and the result ---------------------

// 4 x 128 products: too few to be worth a second form.
std::vector<float> output(const Model& model_w, const float* input_matrix) {
    const uint8_t num = model_w.num_kernels;
    const float* W = fc2_weight.array;  // [num][128]
    const float* B = fc2_bias.array;    // [num]
    std::vector<float> affine2_rslt(num, 0.0f);  // [num], not rectified
    for (uint32_t n = 0; n < num; n++) {
        float affine2_temp = 0.0f;
        for (uint32_t i = 0; i < kHidden; i++) {
            affine2_temp = affine2_temp + input_matrix[i] * W[n * kHidden + i];
        }
        affine2_rslt[n] = affine2_temp + B[n];
    }
    return affine2_rslt;
}

float calculate_probabilities(const Model& model_w, const float* input_array) {
    const uint8_t input_num = model_w.num_kernels;
    std::vector<float> temp(input_num, 0.0f);    // [N] exponentials
    std::vector<float> result(input_num, 0.0f);  // [N] probabilities

    float sum = 0.0f;
    bool any_nan = false;
    for (uint32_t i = 0; i < input_num; i++) {
        temp[i] = exp_float(input_array[i]);
        sum = sum + temp[i];
        if (std::isnan(input_array[i])) any_nan = true;
    }

    // The sum overflowed or every exponential underflowed: exponentiate
    // again relative to the largest score, which then counts exactly 1
    // (also when it is +inf, where inf - inf would be NaN).
    if (!any_nan && (sum == std::numeric_limits<float>::infinity() || sum == 0.0f)) {
        float largest = input_array[0];
        for (uint32_t i = 1; i < input_num; i++) {
            if (input_array[i] > largest) largest = input_array[i];
        }
        sum = 0.0f;
        for (uint32_t i = 0; i < input_num; i++) {
            temp[i] = input_array[i] == largest ? 1.0f : exp_float(input_array[i] - largest);
            sum = sum + temp[i];
        }
    }

    for (uint32_t j = 0; j < input_num; j++) {
        result[j] = temp[j] / sum;
        if (std::isnan(result[j])) result[j] = 1.0f;
    }

    float max_value = result[0];
    uint32_t max_index = 0;
    for (uint32_t k = 1; k < input_num; k++) {
        if (result[k] > max_value) {  // first of equal probabilities wins
            max_value = result[k];
            max_index = k;
        }
    }
    return result[max_index] * 100.0f;
}

uint8_t choose_label(const Model& model_w, const float* input_array) {
    const uint8_t input_num = model_w.num_kernels;
    float max_temp = -100.0f;
    uint8_t predict_num = 0;
    for (uint8_t n = 0; n < input_num; n++) {
        if (input_array[n] >= max_temp) {  // last of equal scores wins; NaN never
            max_temp = input_array[n];
            predict_num = n;
        }
    }
    return predict_num;
}

uint8_t calculate_layer(const Model& model_w, const float* input_array) {
    const uint8_t predict_num = choose_label(model_w, input_array);
    print_rslt(input_array, model_w.num_kernels, model_w.num_kernels);
    return predict_num;
}

void print_rslt(const float* rslt, uint8_t input_matrix_length, uint32_t length) {
    int32_t _tmp = 0;
    std::printf("[0:0]");
    for (uint32_t i = 0; i < length; i++) {
        std::printf("%f ", static_cast<double>(rslt[i]));
        if ((i + 1) % input_matrix_length == 0) {
            _tmp++;
            std::printf("\n[%d:%d]", _tmp, static_cast<int>(i + 1));
        }
    }
    std::printf("\r\n");
}

// ---- Inference run ---------------------------------------------------------

namespace {

// Stage steps 1 to 15 of the run on the scalar twins, one stage after
// another, each block's buffers released as soon as the next block has its
// input: the [4] class scores of a signal that passed the gate.
std::vector<float> stage_by_stage(const float value[3]) {
    // Block 1: [1][100][100] -> [32][50][50]
    std::vector<float> _data = scalar::generateMatrix(data, value);                 // [1][100][100]
    std::vector<float> expand_matrix_1 = expand(_data.data(), 100, 1);              // [1][102][102]
    std::vector<float> conv_rlst_1 =
        scalar::convolution(conv1_weight, conv1_bias, expand_matrix_1.data(), 102);  // [32][100][100]
    std::vector<float> pool_rslt_1 = scalar::pooling(conv1_weight, conv_rlst_1.data(), 100);  // [32][50][50]
    release(_data);
    release(expand_matrix_1);
    release(conv_rlst_1);

    // Block 2: [32][50][50] -> [64][25][25]
    std::vector<float> expand_matrix_2 = expand(pool_rslt_1.data(), 50, 32);        // [32][52][52]
    std::vector<float> conv_rlst_2 =
        scalar::convolution(conv2_weight, conv2_bias, expand_matrix_2.data(), 52);  // [64][50][50]
    std::vector<float> pool_rslt_2 = scalar::pooling(conv2_weight, conv_rlst_2.data(), 50);  // [64][25][25]
    release(pool_rslt_1);
    release(expand_matrix_2);
    release(conv_rlst_2);

    // Block 3: [64][25][25] -> [128][12][12]
    std::vector<float> expand_matrix_3 = expand(pool_rslt_2.data(), 25, 64);        // [64][27][27]
    std::vector<float> conv_rlst_3 =
        scalar::convolution(conv3_weight, conv3_bias, expand_matrix_3.data(), 27);  // [128][25][25]
    std::vector<float> pool_rslt_3 = scalar::pooling(conv3_weight, conv_rlst_3.data(), 25);  // [128][12][12]
    release(pool_rslt_2);
    release(expand_matrix_3);
    release(conv_rlst_3);

    // Head: [18432] -> [128] -> [4]
    std::vector<float> affine1_rslt = scalar::hidden(pool_rslt_3.data());          // [128]
    std::vector<float> affine2_rslt = output(fc2_weight, affine1_rslt.data());     // [4]
    return affine2_rslt;
}

// The gate, then for a discharge the stages one by one: steps 2 to 15 of the
// run on the scalar twins. Returns the verdict; sets the scores for 1.
uint8_t gate_then_stages(float value[3], std::vector<float>& scores) {
    calculate_statistics(data, value);
    if (scalar::check_threshold(data, value) == 0) return 0;
    scores = stage_by_stage(value);
    return 1;
}

// The fast form; when its memory cannot be had, the scalar twins, which
// need less (no shared block of maps, no per-worker scratch) and give the
// same bits.
uint8_t fast_or_twins(float value[3], std::vector<float>& scores) {
    try {
        return fast::classify(data, value, scores);
    } catch (const std::bad_alloc&) {
        return gate_then_stages(value, scores);
    }
}

}  // namespace

void cnn_run() {
    if (const Model* missing = first_record_without_array()) {
        if (missing == &data) {  // the signal set failed to load
            std::printf(text::kSignalNotLoaded);
        } else {
            std::printf(text::kRecordNotLoaded, missing->name);
        }
        return;
    }

    float value[3] = {0.0f, 0.0f, 0.0f};  // max, mean, deviation of |signal|
    std::vector<float> affine2_rslt;      // [4] class scores, for a discharge
    try {
        const uint8_t verdict = use_scalar_twins ? gate_then_stages(value, affine2_rslt)
                                                 : fast_or_twins(value, affine2_rslt);
        if (verdict == 0) {
            std::printf(text::kNoDischarge, static_cast<double>(value[0]),
                        static_cast<double>(value[1]), static_cast<double>(value[2]));
            return;
        }
    } catch (const std::bad_alloc&) {
        // Buffers already made are freed by their owners on the way out.
        std::printf(text::kOutOfMemory);
        return;
    }

    float probability = calculate_probabilities(fc2_weight, affine2_rslt.data());
    std::printf(text::kProbability, static_cast<double>(probability));
    uint8_t label = calculate_layer(fc2_weight, affine2_rslt.data());
    std::printf("Label is:%d\r\n", label);
}

float probe::cnn_product_sum(float a, float b, float c) { return a * b + c; }

}  // namespace pdcnn
