// The scalar kernels. Those under pdcnn::scalar are the plain, literal
// loops: the order of every sum is part of the result, so keep them as
// written. Their fast forms (cnn_fast.cpp) must give the same bits. Every
// map they return comes from zeroed_floats (huge_pages.h), so that a test
// can refuse it as memory running out would.
#include "cnn.h"

#include <cmath>
#include <limits>

#include "exp_float.h"
#include "huge_pages.h"
#include "fp_rules.h"

namespace pdcnn {

namespace {

constexpr float kThreshold = 20.0f;      // discharge: more than 20 sigma above the mean
constexpr uint32_t kImageCells = kImageSide * kImageSide;
constexpr int32_t kLastBin = static_cast<int32_t>(kImageSide) - 1;
static_assert(kSide1 <= 255, "pooling takes its side as an 8-bit value");
static_assert(kConv3Kernels * kPooledSide * kPooledSide == kFlat, "dense input = last map");
static_assert(kSignalLength / kImageSide >= 1 && kSignalLength / kImageSide <= 0xFFFF,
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
    std::vector<float> CNN_data = zeroed_floats(kImageCells);  // [100 rows][100 columns]
    const uint16_t x = static_cast<uint16_t>(model.maxlength / kImageSide);  // entries per column
    const float y = value[0] / static_cast<float>(kImageSide);              // magnitude per row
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
    std::vector<float> _conv_rlst = zeroed_floats(K * R * R);  // [K][R][R] sums of one input channel
    std::vector<float> conv_rlst = zeroed_floats(K * R * R);   // [K][R][R] sums over channels so far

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
    std::vector<float> pool_rslt = zeroed_floats(K * H * H);  // [K][H][H]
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

std::vector<float> hidden(const Model& model_w, const Model& model_b, const float* input_matrix) {
    const float* W = model_w.array;  // [128][18432]
    const float* B = model_b.array;  // [128]
    std::vector<float> affine1_rslt = zeroed_floats(kHidden);  // [128]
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

// ---- Single-form stages ---------------------------------------------------

// A row copy per input row; cheap next to the convolution that follows, so
// it has a single form.
std::vector<float> expand(const float* old_matrix, int32_t old_matrix_length, int32_t layer) {
    const size_t N = static_cast<size_t>(old_matrix_length);
    const size_t C = static_cast<size_t>(layer);
    const size_t P = N + 2;
    std::vector<float> new_matrix = zeroed_floats(C * P * P);  // [C][P][P]
    for (size_t l = 0; l < C; l++) {
        for (size_t i = 0; i < N; i++) {
            for (size_t j = 0; j < N; j++) {
                new_matrix[l * P * P + (i + 1) * P + (j + 1)] = old_matrix[l * N * N + i * N + j];
            }
        }
    }
    return new_matrix;
}

// ---- Classifier head: the output layer and the result ---------------------

// 4 x 128 products: too few to be worth a second form.
std::vector<float> output(const Model& model_w, const Model& model_b, const float* input_matrix) {
    const uint8_t num = model_w.num_kernels;
    const float* W = model_w.array;  // [num][128]
    const float* B = model_b.array;  // [num]
    std::vector<float> affine2_rslt = zeroed_floats(num);  // [num], not rectified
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

// ---- The gate and the stages one by one ----------------------------------------

namespace {

// Stage steps 1 to 15 of the run on the scalar twins, one stage after
// another, each block's buffers released as soon as the next block has its
// input: the [4] class scores of a signal that passed the gate.
std::vector<float> stage_by_stage(const Network& net, const Model& signal, const float value[3]) {
    const Model conv1_w = tensor_record(net, kConv1Weight), conv1_b = tensor_record(net, kConv1Bias);
    const Model conv2_w = tensor_record(net, kConv2Weight), conv2_b = tensor_record(net, kConv2Bias);
    const Model conv3_w = tensor_record(net, kConv3Weight), conv3_b = tensor_record(net, kConv3Bias);

    // Block 1: [1][100][100] -> [32][50][50]
    std::vector<float> image = scalar::generateMatrix(signal, value);                  // [1][100][100]
    std::vector<float> bordered_1 = expand(image.data(), kSide1, 1);                   // [1][102][102]
    std::vector<float> conv_1 = scalar::convolution(conv1_w, conv1_b, bordered_1.data(), kSide1 + 2);  // [32][100][100]
    std::vector<float> pooled_1 = scalar::pooling(conv1_w, conv_1.data(), kSide1);    // [32][50][50]
    release(image);
    release(bordered_1);
    release(conv_1);

    // Block 2: [32][50][50] -> [64][25][25]
    std::vector<float> bordered_2 = expand(pooled_1.data(), kSide2, kConv1Kernels);    // [32][52][52]
    std::vector<float> conv_2 = scalar::convolution(conv2_w, conv2_b, bordered_2.data(), kSide2 + 2);  // [64][50][50]
    std::vector<float> pooled_2 = scalar::pooling(conv2_w, conv_2.data(), kSide2);    // [64][25][25]
    release(pooled_1);
    release(bordered_2);
    release(conv_2);

    // Block 3: [64][25][25] -> [128][12][12]
    std::vector<float> bordered_3 = expand(pooled_2.data(), kSide3, kConv2Kernels);    // [64][27][27]
    std::vector<float> conv_3 = scalar::convolution(conv3_w, conv3_b, bordered_3.data(), kSide3 + 2);  // [128][25][25]
    std::vector<float> pooled_3 = scalar::pooling(conv3_w, conv_3.data(), kSide3);    // [128][12][12]
    release(pooled_2);
    release(bordered_3);
    release(conv_3);

    // Head: [18432] -> [128] -> [4]
    std::vector<float> hidden_values =
        scalar::hidden(tensor_record(net, kFc1Weight), tensor_record(net, kFc1Bias), pooled_3.data());  // [128]
    return output(tensor_record(net, kFc2Weight), tensor_record(net, kFc2Bias), hidden_values.data());  // [4]
}

}  // namespace

uint8_t scalar::classify(const Network& network, const Model& signal, float value[3], std::vector<float>& scores) {
    calculate_statistics(signal, value);
    if (scalar::check_threshold(signal, value) == 0) return 0;
    scores = stage_by_stage(network, signal, value);
    return 1;
}

float probe::cnn_product_sum(float a, float b, float c) { return a * b + c; }

}  // namespace pdcnn
