// The inference pipeline: signal gate, amplitude-time image, three conv
// blocks and the dense head.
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

#include "cnn_model.h"

namespace pdcnn {

// ---- Signal gate -----------------------------------------------------------

// value[0] = max |x|, value[1] = mean |x|, value[2] = population standard
// deviation of |x|, over all model.maxlength entries (maxlength >= 1).
void calculate_statistics(const Model& model, float value[3]);

// 1 when some entry scores (|x| - value[1]) / value[2] > 20, else 0.
uint8_t check_threshold(const Model& model, const float value[3]);

// ---- Amplitude-time image --------------------------------------------------

// Counts the nonzero entries of model into a [100 amplitude rows][100 time
// columns] image; value[0] (the maximum magnitude) sets the row width.
// Needs 100 <= maxlength and maxlength / 100 nonzero in its low 16 bits.
std::vector<float> generateMatrix(const Model& model, const float value[3]);

// ---- Convolution stage -----------------------------------------------------

// [layer][n][n] -> [layer][n+2][n+2]: the same map with a zero border.
std::vector<float> expand(const float* old_matrix, int32_t old_matrix_length, int32_t layer);

// [C][L][L] bordered map -> [K][L-2][L-2]: 3x3 kernels, bias, rectification.
// C = model_w.channel, K = model_w.num_kernels; weights [K][C][3][3],
// biases model_b.array [K].
std::vector<float> convolution(const Model& model_w, const Model& model_b,
                               const float* input_matrix, int32_t input_matrix_length);

// [K][L][L] -> [K][L/2][L/2]: 2x2 max (from 0) with stride 2, K =
// model_w.num_kernels. With an odd side the last row and column are unused.
std::vector<float> pooling(const Model& model_w, const float* input_matrix,
                           uint8_t input_matrix_length);

// ---- Classifier head -------------------------------------------------------

// [18432] map vector -> [128] rectified hidden values (fc1_weight, fc1_bias).
std::vector<float> hidden(const float* input_matrix);

// [128] hidden values -> [N] raw class scores, N = model_w.num_kernels
// (weights from fc2_weight, biases from fc2_bias).
std::vector<float> output(const Model& model_w, const float* input_matrix);

// Softmax of the N = model_w.num_kernels scores; the probability of the most
// probable class (first of equals), in percent.
float calculate_probabilities(const Model& model_w, const float* input_array);

// The label of the N = model_w.num_kernels scores: the last score >= all
// earlier ones and >= -100, or 0.
uint8_t choose_label(const Model& model_w, const float* input_array);

// Prints the N scores and returns choose_label's label.
uint8_t calculate_layer(const Model& model_w, const float* input_array);

// Prints "[0:0]", then each value as "%f ", closing every row of
// input_matrix_length values with "\n[rows:values]"; ends with "\r\n".
void print_rslt(const float* rslt, uint8_t input_matrix_length, uint32_t length);

// ---- Inference run ---------------------------------------------------------

// Classifies the signal held by the data record and prints the result.
// With use_scalar_twins it runs the gate and the stages above one by one on
// their scalar twins; otherwise fast::classify does the same work
// (cnn_fast.h), and the twins only when its memory cannot be had. A record
// without an array (not created, or released) stops the run before it
// starts: the first such record in registry order is named, the data
// record with its own line. Buffers that neither form can get end the run
// with a message.
void cnn_run();

// ---- Scalar twins ----------------------------------------------------------

// The plain loops behind the stages above that also have a fast form
// (cnn_fast.h). They are the reference: the fast forms must give the same
// bits. The stages above run the fast form unless use_scalar_twins is set.
namespace scalar {
uint8_t check_threshold(const Model& model, const float value[3]);
std::vector<float> generateMatrix(const Model& model, const float value[3]);
std::vector<float> convolution(const Model& model_w, const Model& model_b,
                               const float* input_matrix, int32_t input_matrix_length);
std::vector<float> pooling(const Model& model_w, const float* input_matrix,
                           uint8_t input_matrix_length);
std::vector<float> hidden(const float* input_matrix);
}  // namespace scalar

}  // namespace pdcnn
