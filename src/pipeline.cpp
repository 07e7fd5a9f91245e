// The pipeline over the kernels: classify, and the stages one at a time.
// The choice between the fast forms and their scalar twins is made here
// and nowhere else, from the options a caller passes.
#include "pipeline.h"

#include <algorithm>
#include <array>
#include <new>

#include "cnn.h"
#include "cnn_fast.h"
#include "huge_pages.h"
#include "parallel.h"
#include "fp_rules.h"

namespace pdcnn {

Options default_options() {
    Options o;
    o.workers = worker_count();
    return o;
}

namespace {

// The most recordings of a classify_together call whose dense layers run together.
constexpr size_t kDenseGroup = 8;

// The gate and the network on one recording of exactly kSignalLength values.
uint8_t gate_and_network(const Network& network, const Model& signal, const Options& options, float value[3],
                         std::vector<float>& scores) {
    if (options.scalar_twins) return scalar::classify(network, signal, value, scores);
    try {
        return fast::classify(network, signal, value, scores, options.image_ahead, options.workers, options.isa);
    } catch (const std::bad_alloc&) {
        // The scalar twins need less memory (no shared block of maps, no
        // per-worker scratch) and give the same bits.
        return scalar::classify(network, signal, value, scores);
    }
}

// The gate's figures into r and, for a discharge, the scores, the
// confidence and the label.
void fill_result(const Network& network, const float value[3], const std::vector<float>& scores, Result& r) {
    r.max = value[0];
    r.mean = value[1];
    r.std = value[2];
    if (!r.discharge) return;
    const Model fc2 = tensor_record(network, kFc2Weight);
    std::copy(scores.begin(), scores.end(), r.scores);
    r.confidence = calculate_probabilities(fc2, scores.data());
    r.label = choose_label(fc2, scores.data());
}

}  // namespace

Result classify(const Network& network, const float* signal, size_t n, const Options& options) {
    // A short recording's gate reads only its values; it is padded with
    // zeros only for its image or the network. The image is then counted
    // after the gate: it would have little gate time to hide in.
    if (n < kSignalLength && !options.scalar_twins) {
        return std::move(classify_together(network, &signal, &n, 1, options).front());
    }
    Result r;
    r.given = n;
    r.samples = static_cast<uint32_t>(std::min<size_t>(n, kSignalLength));
    std::vector<float> padded;  // [kSignalLength] a short signal and its zeros
    if (n < kSignalLength) {
        padded = zeroed_floats(kSignalLength);
        std::copy(signal, signal + n, padded.begin());
        signal = padded.data();
    }
    const Model record = view_of(signal, kSignalLength);
    float value[3] = {0.0f, 0.0f, 0.0f};
    std::vector<float> scores;  // [4] for a discharge
    r.discharge = gate_and_network(network, record, options, value, scores) != 0;
    fill_result(network, value, scores, r);
    if (options.want_image) r.image = generateMatrix(record, value, options);
    return r;
}

std::vector<Result> classify_together(const Network& network, const float* const* signals, const size_t* lengths,
                                      size_t count, const Options& options) {
    if (options.scalar_twins) {  // the twins have no side-by-side form: one by one
        std::vector<Result> results;
        for (size_t r = 0; r < count; r++) results.push_back(classify(network, signals[r], lengths[r], options));
        return results;
    }
    std::vector<Result> results(count);
    std::vector<uint32_t> kept(count);  // values used of each: at most kSignalLength
    for (size_t r = 0; r < count; r++) {
        results[r].given = lengths[r];
        results[r].samples = kept[r] = static_cast<uint32_t>(std::min<size_t>(lengths[r], kSignalLength));
    }
    // The gate reads only the values given: the zeros after a short
    // recording add nothing to its sums and never pass the threshold.
    std::vector<std::array<float, 3>> values(count);
    fast::gate_statistics(signals, kept.data(), count, kSignalLength, values.data(), options.isa);
    // The recordings that passed their gates go through the conv blocks one
    // by one and wait, kDenseGroup at most, for the dense layers, which read
    // fc1's weights once for them all.
    std::vector<float> flats;     // [kDenseGroup][kFlat] the waiting ones' dense inputs
    std::vector<size_t> waiting;  // which recordings they are
    const auto dense_layers = [&] {
        std::vector<const float*> inputs;
        for (size_t i = 0; i < waiting.size(); i++) inputs.push_back(flats.data() + i * kFlat);
        std::vector<std::vector<float>> scores(waiting.size());  // [4] each
        fast::dense_together(network, inputs.data(), waiting.size(), scores.data(), options.workers, options.isa);
        for (size_t i = 0; i < waiting.size(); i++) {
            fill_result(network, values[waiting[i]].data(), scores[i], results[waiting[i]]);
        }
        waiting.clear();
    };
    std::vector<float> padded;  // [kSignalLength] a short signal and its zeros, for its image and network
    for (size_t r = 0; r < count; r++) {
        Result& result = results[r];
        float* value = values[r].data();
        result.discharge = fast::check_threshold(view_of(signals[r], kept[r]), value, options.isa) != 0;
        std::vector<float> scores;  // [4] for a discharge that does not wait
        bool waits = false;
        if (result.discharge || options.want_image) {
            const float* full = signals[r];
            if (kept[r] < kSignalLength) {
                if (padded.empty()) {
                    padded = zeroed_floats(kSignalLength);  // the same block each time
                } else {
                    std::fill(padded.begin() + kept[r], padded.end(), 0.0f);
                }
                std::copy(signals[r], signals[r] + kept[r], padded.begin());
                full = padded.data();
            }
            const Model record = view_of(full, kSignalLength);
            if (result.discharge) {
                try {
                    if (flats.empty()) flats.resize(kDenseGroup * kFlat);
                    fast::conv_network(network, record, value, flats.data() + waiting.size() * kFlat,
                                       options.workers, options.isa);
                    waiting.push_back(r);
                    waits = true;
                } catch (const std::bad_alloc&) {
                    scalar::classify(network, record, value, scores);  // needs less memory
                }
            }
            if (options.want_image) result.image = generateMatrix(record, value, options);
        }
        if (!waits) fill_result(network, value, scores, result);
        if (waiting.size() == kDenseGroup) dense_layers();
    }
    if (!waiting.empty()) dense_layers();
    return results;
}

// ---- Stages one at a time ---------------------------------------------------

uint8_t check_threshold(const Model& model, const float value[3], const Options& options) {
    if (options.scalar_twins) return scalar::check_threshold(model, value);
    return fast::check_threshold(model, value, options.isa);
}

std::vector<float> generateMatrix(const Model& model, const float value[3], const Options& options) {
    if (options.scalar_twins) return scalar::generateMatrix(model, value);
    return fast::generateMatrix(model, value, options.workers, options.isa);
}

std::vector<float> convolution(const Model& model_w, const Model& model_b, const float* input_matrix,
                               int32_t input_matrix_length, const Options& options) {
    if (options.scalar_twins) return scalar::convolution(model_w, model_b, input_matrix, input_matrix_length);
    return fast::convolution(model_w, model_b, input_matrix, input_matrix_length, options.isa);
}

std::vector<float> pooling(const Model& model_w, const float* input_matrix, uint8_t input_matrix_length,
                           const Options& options) {
    if (options.scalar_twins) return scalar::pooling(model_w, input_matrix, input_matrix_length);
    return fast::pooling(model_w, input_matrix, input_matrix_length, options.isa);
}

std::vector<float> hidden(const Model& model_w, const Model& model_b, const float* input_matrix,
                          const Options& options) {
    if (options.scalar_twins) return scalar::hidden(model_w, model_b, input_matrix);
    return fast::hidden(model_w, model_b, input_matrix, options.workers, options.isa);
}

}  // namespace pdcnn
