// The pipeline over the kernels: classify, and the stages that pick their
// fast form or scalar twin.
#include "pipeline.h"

#include <algorithm>
#include <new>

#include "cnn.h"
#include "cnn_fast.h"
#include "parallel.h"
#include "twins.h"
#include "fp_rules.h"

namespace pdcnn {

Options default_options() {
    Options o;
    o.scalar_twins = use_scalar_twins;
    o.workers = worker_count();
    return o;
}

namespace {

// The gate and the network on one recording of exactly kSignalLength values.
uint8_t gate_and_network(const Network& network, const Model& signal, const Options& options, float value[3],
                         std::vector<float>& scores) {
    if (options.scalar_twins) return scalar::classify(network, signal, value, scores);
    try {
        return fast::classify(network, signal, value, scores, options.image_ahead, options.workers);
    } catch (const std::bad_alloc&) {
        // The scalar twins need less memory (no shared block of maps, no
        // per-worker scratch) and give the same bits.
        return scalar::classify(network, signal, value, scores);
    }
}

}  // namespace

Result classify(const Network& network, const float* signal, size_t n, const Options& options) {
    Result r;
    r.given = n;
    r.samples = static_cast<uint32_t>(std::min<size_t>(n, kSignalLength));
    std::vector<float> padded;  // [kSignalLength] a short signal and its zeros
    if (n < kSignalLength) {
        padded.assign(kSignalLength, 0.0f);
        std::copy(signal, signal + n, padded.begin());
        signal = padded.data();
    }
    const Model record = view_of(signal, kSignalLength);
    float value[3] = {0.0f, 0.0f, 0.0f};
    std::vector<float> scores;  // [4] for a discharge
    r.discharge = gate_and_network(network, record, options, value, scores) != 0;
    r.max = value[0];
    r.mean = value[1];
    r.std = value[2];
    if (r.discharge) {
        const Model fc2 = tensor_record(network, kFc2Weight);
        std::copy(scores.begin(), scores.end(), r.scores);
        r.confidence = calculate_probabilities(fc2, scores.data());
        r.label = choose_label(fc2, scores.data());
    }
    if (options.want_image) {
        r.image = options.scalar_twins ? scalar::generateMatrix(record, value)
                                       : fast::generateMatrix(record, value, options.workers);
    }
    return r;
}

// ---- Stages, fast or twin --------------------------------------------------------

uint8_t check_threshold(const Model& model, const float value[3]) {
    if (use_scalar_twins) return scalar::check_threshold(model, value);
    return fast::check_threshold(model, value);
}

std::vector<float> generateMatrix(const Model& model, const float value[3]) {
    if (use_scalar_twins) return scalar::generateMatrix(model, value);
    return fast::generateMatrix(model, value);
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

std::vector<float> hidden(const Model& model_w, const Model& model_b, const float* input_matrix) {
    if (use_scalar_twins) return scalar::hidden(model_w, model_b, input_matrix);
    return fast::hidden(model_w, model_b, input_matrix);
}

}  // namespace pdcnn
