// The inference kernels: signal gate, amplitude-time image, three conv
// blocks and the dense head, in their plain scalar forms (the stages with a
// single form, and under pdcnn::scalar the twins of the fast forms in
// cnn_fast.h). Every tensor a stage reads is passed to it; nothing here
// reads the parameter store. The pipeline that picks fast or scalar forms
// is pipeline.h; the console run is run.h.
//
// Feature maps are flat float arrays, channel after channel, each channel
// row by row: channel c, row r, column q of a map of side s lives at
// c*s*s + r*s + q. Every stage reads its inputs, never changes a record,
// and returns a new zero-initialised buffer that the caller owns.
//
// All arithmetic is IEEE single precision, summed in the order written in
// cnn.cpp (sums start at +0.0, products rounded before they are added, bias
// last). The build forbids FMA contraction, so the printed figures are
// reproducible to the last digit.
#pragma once

#include <cstdint>
#include <vector>

#include "network.h"
#include "record.h"

namespace pdcnn {

// ---- Records over tensors -----------------------------------------------------

// Tensor id of a network as a record of its table shape.
inline Model tensor_record(const Network& network, TensorId id) {
    const TensorShape& t = kTensors[id];
    return view_of(network.tensor(id), t.count(), t.channels(), t.kernels());
}

// ---- Signal gate -----------------------------------------------------------

// value[0] = max |x|, value[1] = mean |x|, value[2] = population standard
// deviation of |x|, over all model.maxlength entries (maxlength >= 1).
void calculate_statistics(const Model& model, float value[3]);

// ---- Amplitude-time image --------------------------------------------------

// generateMatrix (pipeline.h, and its twin below) counts the nonzero
// entries of a signal into a [100 amplitude rows][100 time columns] image.

// ---- Convolution stage -----------------------------------------------------

// [layer][n][n] -> [layer][n+2][n+2]: the same map with a zero border.
std::vector<float> expand(const float* old_matrix, int32_t old_matrix_length, int32_t layer);

// ---- Classifier head -------------------------------------------------------

// [128] hidden values -> [N] raw class scores, N = model_w.num_kernels;
// weights model_w.array [N][128], biases model_b.array [N].
std::vector<float> output(const Model& model_w, const Model& model_b, const float* input_matrix);

// Softmax of the N = model_w.num_kernels scores; the probability of the most
// probable class (first of equals), in percent.
float calculate_probabilities(const Model& model_w, const float* input_array);

// The label of the N = model_w.num_kernels scores: the last score >= all
// earlier ones and >= -100, or 0.
uint8_t choose_label(const Model& model_w, const float* input_array);

// ---- Scalar twins ----------------------------------------------------------

// The plain loops of the stages that also have a fast form (cnn_fast.h).
// They are the reference: the fast forms must give the same bits.
namespace scalar {

// 1 when some entry scores (|x| - value[1]) / value[2] > 20, else 0.
uint8_t check_threshold(const Model& model, const float value[3]);

// Counts the nonzero entries of model into a [100 amplitude rows][100 time
// columns] image; value[0] (the maximum magnitude) sets the row width.
// Needs kImageSide <= maxlength and maxlength / kImageSide nonzero in its
// low 16 bits.
std::vector<float> generateMatrix(const Model& model, const float value[3]);

// [C][L][L] bordered map -> [K][L-2][L-2]: 3x3 kernels, bias, rectification.
// C = model_w.channel, K = model_w.num_kernels; weights [K][C][3][3],
// biases model_b.array [K].
std::vector<float> convolution(const Model& model_w, const Model& model_b,
                               const float* input_matrix, int32_t input_matrix_length);

// [K][L][L] -> [K][L/2][L/2]: 2x2 max (from 0) with stride 2, K =
// model_w.num_kernels. With an odd side the last row and column are unused.
std::vector<float> pooling(const Model& model_w, const float* input_matrix,
                           uint8_t input_matrix_length);

// [18432] map vector -> [128] rectified hidden values; weights
// model_w.array [128][18432], biases model_b.array [128].
std::vector<float> hidden(const Model& model_w, const Model& model_b, const float* input_matrix);

// The gate, then for a discharge the stages one by one, each block's
// buffers released as soon as the next block has its input: fills value as
// calculate_statistics does, returns check_threshold's verdict and for a
// discharge sets scores to the [4] class scores.
uint8_t classify(const Network& network, const Model& signal, float value[3], std::vector<float>& scores);

}  // namespace scalar

}  // namespace pdcnn
