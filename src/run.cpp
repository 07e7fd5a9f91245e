// The console run: the program's printing over the pipeline.
#include "run.h"

#include <cstdio>
#include <new>

#include "cnn.h"
#include "console_text.h"
#include "pipeline.h"
#include "fp_rules.h"

namespace pdcnn {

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

void cnn_run(const Options& options) {
    if (const Model* missing = first_record_without_array()) {
        if (missing == &data) {  // the signal set failed to load
            std::printf(text::kSignalNotLoaded);
        } else {
            std::printf(text::kRecordNotLoaded, missing->name);
        }
        return;
    }

    Result result;
    try {
        // The records' own arrays, read in place.
        result = classify(store_network(), data.array, data.maxlength, options);
    } catch (const std::bad_alloc&) {
        // Buffers already made are freed by their owners on the way out.
        std::printf(text::kOutOfMemory);
        return;
    }
    if (!result.discharge) {
        std::printf(text::kNoDischarge, static_cast<double>(result.max), static_cast<double>(result.mean),
                    static_cast<double>(result.std));
        return;
    }
    std::printf(text::kProbability, static_cast<double>(result.confidence));
    uint8_t label = calculate_layer(fc2_weight, result.scores);
    std::printf("Label is:%d\r\n", label);
}

}  // namespace pdcnn
