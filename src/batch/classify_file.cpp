#include "classify_file.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <optional>

#include "content_hash.h"
#include "pipeline.h"
#include "recording.h"
#include "fp_rules.h"

namespace pdcnn {
namespace {

// The batch's options: the fast kernels, the image after the gate.
Options batch_options(bool want_image, size_t workers) {
    Options options = default_options();
    if (workers) options.workers = workers;
    options.scalar_twins = false;
    options.image_ahead = false;
    options.want_image = want_image;
    return options;
}

// The row's file fields from what reading path gave; false when the
// recording cannot be classified (the row's error says why), else used is
// the number of values read. Throws std::bad_alloc.
bool take_read(const std::string& path, const RecordingRead& r, FileResult& d, uint32_t& used) {
    d.row.path = path;
    d.row.counted = r.counted;
    d.row.text = r.text;
    d.row.samples = r.samples;
    d.row.bad_lines = r.bad_lines;
    d.row.long_lines = r.long_lines;
    d.row.extra_text_lines = r.extra_text_lines;
    if (!r.ok) {
        d.row.error = r.error;
        return false;
    }
    used = r.used;
    return true;
}

// Reads path into buffer and fills the row's file fields as take_read
// (with want_hash, and the content hash from the same read).
bool read_into(const std::string& path, float* buffer, FileResult& d, uint32_t& used, bool want_hash) {
    if (!want_hash) return take_read(path, read_recording(path, buffer), d, used);
    ContentHash hash;
    const RecordingRead r = read_recording(path, buffer, &hash);
    d.content_hash = hash.hex();
    return take_read(path, r, d, used);
}

void out_of_memory(FileResult& d, const char* what) {
    d.row.error = what;
    d.out_of_memory = true;
}

}  // namespace

void fill_row(Result& r, const float* signal, uint32_t used, FileResult& d) {
    ResultRow& row = d.row;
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
    d.image = std::move(r.image);
    // One NaN or infinity makes the gate's sums, and so its mean, NaN or
    // infinite (and then no discharge can be found); only then are they
    // counted, so a clean recording costs no extra pass.
    if (!std::isfinite(row.value[1]))
        for (uint32_t i = 0; i < used; ++i) row.nonfinite_samples += !std::isfinite(signal[i]);
    row.note = row_note(row.samples, used, row.value[2], row.nonfinite_samples);
    const std::string contradiction = row.discharge ? label_note(row.scores, row.label) : "";
    if (!contradiction.empty()) row.note += (row.note.empty() ? "" : "; ") + contradiction;
}

std::string row_note(uint64_t samples, uint64_t used, float std, uint64_t nonfinite) {
    std::string note;
    if (samples > used) note = "the first " + std::to_string(used) + " of " + std::to_string(samples) + " values used";
    if (std::isnan(std) && nonfinite == 0) note += (note.empty() ? "" : "; ") + std::string(kStdNanNote);
    return note;
}

std::string label_note(const float scores[kClasses], uint8_t label) {
    uint32_t top = 0;  // the first largest score, as argmax
    for (uint32_t k = 1; k < kClasses; ++k)
        if (scores[k] > scores[top]) top = k;
    bool all_low = true;
    for (uint32_t k = 0; k < kClasses; ++k) all_low = all_low && scores[k] < kLabelFloor;
    if (!all_low || top == label) return "";
    return "every class score is below -100, so the label is " + std::to_string(label) +
           " by the program's rule, not " + std::to_string(top) + " of the highest score";
}

FileResult classify_file(const Network& network, const std::string& path, float* buffer, bool want_image,
                         size_t workers, bool want_hash) {
    FileResult d;
    try {
        uint32_t used = 0;
        if (!read_into(path, buffer, d, used, want_hash)) return d;
        Result r;
        try {
            r = classify(network, buffer, kSignalLength, batch_options(want_image, workers));
        } catch (const std::bad_alloc&) {
            out_of_memory(d, "out of memory during the inference");
            return d;
        }
        fill_row(r, buffer, used, d);
    } catch (const std::bad_alloc&) {
        d = FileResult{};
        d.row.path = path;
        out_of_memory(d, "out of memory");
    }
    return d;
}

std::vector<FileResult> classify_files_together(const Network& network, const std::vector<std::string>& paths,
                                                float* const* buffers, bool want_image, size_t workers,
                                                bool want_hashes) {
    std::vector<FileResult> done(paths.size());
    std::vector<uint32_t> used(paths.size(), 0);
    std::vector<size_t> ready;  // the ones read, to be classified
    std::vector<const float*> signals;
    std::vector<MappedRecording> mapped(paths.size());  // held until the rows are made
    ready.reserve(paths.size());
    signals.reserve(paths.size());
    std::vector<size_t> lengths;  // values read: the gate reads no further
    lengths.reserve(paths.size());
    for (size_t k = 0; k < paths.size(); ++k) {
        try {
            // A plain float32 .npy is read where it lies: no copy of its
            // 5.2 MB into the buffer, a third of what reading costs.
            RecordingRead r;
            std::optional<ContentHash> hash;
            if (want_hashes) hash.emplace();
            if (map_recording(paths[k], mapped[k], r, hash ? &*hash : nullptr)) {
                if (hash) done[k].content_hash = hash->hex();
                if (!take_read(paths[k], r, done[k], used[k])) continue;
            } else if (!read_into(paths[k], buffers[k], done[k], used[k], want_hashes)) {
                continue;
            }
        } catch (const std::bad_alloc&) {
            done[k] = FileResult{};
            done[k].row.path = paths[k];
            out_of_memory(done[k], "out of memory");
            continue;
        }
        ready.push_back(k);
        signals.push_back(mapped[k].values() ? mapped[k].values() : buffers[k]);
        lengths.push_back(used[k]);
    }
    if (ready.empty()) return done;
    try {
        std::vector<Result> results =
            classify_together(network, signals.data(), lengths.data(), ready.size(),
                              batch_options(want_image, workers));
        for (size_t j = 0; j < ready.size(); ++j) fill_row(results[j], signals[j], used[ready[j]], done[ready[j]]);
    } catch (const std::bad_alloc&) {
        for (size_t k : ready) out_of_memory(done[k], "out of memory during the inference");
    }
    return done;
}

}  // namespace pdcnn
