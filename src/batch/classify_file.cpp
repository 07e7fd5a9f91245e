#include "classify_file.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "pipeline.h"
#include "recording.h"

namespace pdcnn {
namespace {

// Fills the row's statistics and, for a discharge, its result. False with
// row.error set when memory ran out.
bool classify_into(const Network& network, const float* signal, ResultRow& row, std::vector<float>* image) {
    Options options = default_options();
    options.scalar_twins = false;
    options.image_ahead = false;
    options.want_image = image != nullptr;
    Result r;
    try {
        r = classify(network, signal, kSignalLength, options);
    } catch (const std::bad_alloc&) {
        row.error = "out of memory during the inference";
        return false;
    }
    row.read = true;
    row.value[0] = r.max;
    row.value[1] = r.mean;
    row.value[2] = r.std;
    row.discharge = r.discharge;
    if (row.discharge) {
        row.confidence = r.confidence;
        std::copy(r.scores, r.scores + kClasses, row.scores);
        row.label = r.label;
    }
    if (image) *image = std::move(r.image);
    return true;
}

}  // namespace

FileResult classify_file(const Network& network, const std::string& path, float* buffer, bool want_image) {
    FileResult d;
    d.row.path = path;
    try {
        const RecordingRead r = read_recording(path, buffer);
        d.row.counted = r.counted;
        d.row.text = r.text;
        d.row.samples = r.samples;
        d.row.bad_lines = r.bad_lines;
        d.row.long_lines = r.long_lines;
        d.row.extra_text_lines = r.extra_text_lines;
        if (!r.ok) {
            d.row.error = r.error;
            return d;
        }
        if (r.samples > r.used)
            d.row.note = "the first " + std::to_string(r.used) + " of " + std::to_string(r.samples) + " values used";
        if (!classify_into(network, buffer, d.row, want_image ? &d.image : nullptr)) {
            d.out_of_memory = true;
            return d;
        }
        // One NaN or infinity makes the gate's sums, and so its mean, NaN or
        // infinite (and then no discharge can be found); only then are they
        // counted, so a clean recording costs no extra pass.
        if (!std::isfinite(d.row.value[1]))
            for (uint32_t i = 0; i < r.used; ++i) d.row.nonfinite_samples += !std::isfinite(buffer[i]);
    } catch (const std::bad_alloc&) {
        d = FileResult{};
        d.row.path = path;
        d.row.error = "out of memory";
        d.out_of_memory = true;
    }
    return d;
}

}  // namespace pdcnn
