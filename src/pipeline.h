// The pipeline: one recording through a network, with the fast kernels or
// their scalar twins as the caller chooses. Everything it needs is passed
// in -- the network, the signal and the options -- so any number of calls
// may run at once, on one network or several.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cnn_fast.h"
#include "network.h"
#include "record.h"

namespace pdcnn {

// How classify runs. The defaults are the fast program's; the program
// shells take them from default_options().
struct Options {
    bool scalar_twins = false;  // the plain loops only (the comparison build)
    size_t workers = 0;         // most threads one call splits its work across; 0: worker_count()
    // Count the image on a second thread while the gate sums (the single
    // program); false counts it after the gate, only for a discharge (a
    // batch whose other recordings keep every thread busy).
    bool image_ahead = true;
    bool want_image = false;    // also return the [100][100] image
    // The instruction-set form of the fast kernels: the best this processor
    // has, unless a test asks for another it can run.
    fast::Isa isa = fast::best_isa();
};

// The options of the program shells: the fast kernels, the worker count
// from the environment (worker_count()). The comparison build sets
// scalar_twins on them.
Options default_options();

// What one recording gave.
struct Result {
    size_t given = 0;        // values passed in
    uint32_t samples = 0;    // of those, the ones used: at most kSignalLength
    float max = 0, mean = 0, std = 0;  // gate: magnitude statistics of the kSignalLength values
    bool discharge = false;  // the verdict; the rest apply only with a discharge
    float confidence = 0;    // softmax of the most probable class, percent
    float scores[kClasses] = {};
    uint8_t label = 0;
    std::vector<float> image;  // [100 rows][100 columns], with want_image
};

// Classifies signal[0..n) as the program classifies its signal: the first
// kSignalLength values, with zeros after a shorter signal. The gate reads
// only the values given; a copy with the zeros is made only for a short
// signal's image or network (options.image_ahead applies to full-length
// signals). The same bits whichever options. Throws std::bad_alloc when
// even the scalar twins' buffers cannot be had; the fast form falls back on
// the twins, which need less, when its own cannot.
Result classify(const Network& network, const float* signal, size_t n, const Options& options = Options());

// classify for several recordings at once, results[r] for signals[r] of
// lengths[r] values, the same bits as one by one: their gates' sums run
// side by side over the values given (fast::gate_statistics), then each
// recording that passed its gate goes through the image and the conv
// blocks alone (its image counted after the gate: options.image_ahead does
// not apply), and up to eight of them through the dense layers together,
// fc1's weights read once for them all (fast::dense_together). For a batch
// thread that holds several recordings; options.workers as for classify.
std::vector<Result> classify_together(const Network& network, const float* const* signals, const size_t* lengths,
                                      size_t count, const Options& options = Options());

// ---- Stages one at a time ---------------------------------------------------

// The stages that have a fast form and a scalar twin, for a caller that
// runs them one by one (benchmarks, tests, tools): the fast form, or the
// twin when options.scalar_twins is set; the fast forms split their work
// over options.workers. The contracts are the twins' (cnn.h).
uint8_t check_threshold(const Model& model, const float value[3], const Options& options);
std::vector<float> generateMatrix(const Model& model, const float value[3], const Options& options);
std::vector<float> convolution(const Model& model_w, const Model& model_b, const float* input_matrix,
                               int32_t input_matrix_length, const Options& options);
std::vector<float> pooling(const Model& model_w, const float* input_matrix, uint8_t input_matrix_length,
                           const Options& options);
std::vector<float> hidden(const Model& model_w, const Model& model_b, const float* input_matrix,
                          const Options& options);

}  // namespace pdcnn
