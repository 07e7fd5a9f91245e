// The inference pipeline: signal gate, amplitude-time image, three conv
// blocks and the dense head.
#pragma once

namespace pdcnn {

// Classifies the signal held by the data record and prints the result.
void cnn_run();

}  // namespace pdcnn
