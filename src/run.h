// The console program's run: the store's signal through the pipeline, and
// the result printed as the program prints it.
#pragma once

#include <cstdint>

#include "cnn_model.h"
#include "pipeline.h"

namespace pdcnn {

// Classifies the signal held by the data record with the network of the
// store's records and prints the result, run with options (the program's
// default_options(), with scalar_twins in the comparison build). A record
// without an array (not created, or released) stops the run before it
// starts: the first such record in registry order is named, the data
// record with its own line. Buffers that neither form can get end the run
// with a message.
void cnn_run(const Options& options);

// Prints the N = model_w.num_kernels scores and returns choose_label's label.
uint8_t calculate_layer(const Model& model_w, const float* input_array);

// Prints "[0:0]", then each value as "%f ", closing every row of
// input_matrix_length values with "\n[rows:values]"; ends with "\r\n".
void print_rslt(const float* rslt, uint8_t input_matrix_length, uint32_t length);

}  // namespace pdcnn
