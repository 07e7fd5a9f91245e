// Recording files through the network: read by the batch's rules,
// classified, and turned into their table rows. Shared by pdcnn-batch and
// the Python module, so that both give the same rows.
#pragma once

#include <string>
#include <vector>

#include "network.h"
#include "pipeline.h"
#include "table.h"

namespace pdcnn {

// The note of a recording whose values are all finite but whose gate's
// standard deviation came out NaN: its float32 sums of squares lost the
// spread (values far from zero for their spread, such as a large constant
// offset), so no discharge can be found.
constexpr const char* kStdNanNote =
    "the gate's standard deviation is NaN though every value is finite: its float32 sums lost the "
    "spread of values far from zero (a large constant offset? subtract it)";

// The note of a row: the values unused, then kStdNanNote where it applies; empty for none.
std::string row_note(uint64_t samples, uint64_t used, float std, uint64_t nonfinite);

struct FileResult {
    ResultRow row;
    std::vector<float> image;    // [100][100], when asked for and classified
    bool out_of_memory = false;  // worth a second try with less in hand
    std::string content_hash;    // sha256 hex of the file's bytes, when asked for and the file was opened
};

// The row's statistics and, for a discharge, its result and note from r
// (its image moved into d); when the gate's mean is not finite, the NaN
// and infinite values among the `used` values of signal counted. For the
// classification of signal; d.row.samples is already the values given.
void fill_row(Result& r, const float* signal, uint32_t used, FileResult& d);

// The program's label ignores class scores below this (cnn.cpp's choose_label).
constexpr float kLabelFloor = -100.0f;

// The row note of a classification whose label contradicts its scores:
// when every score is below kLabelFloor the program's rule gives label 0,
// which is then not the largest score unless score 0 is; empty otherwise
// (and for NaN scores, which the rule also skips). pdcnn.forward.label_note
// gives the same text.
std::string label_note(const float scores[kClasses], uint8_t label);

// Reads the recording at path into buffer [kSignalLength] and classifies
// it (the image after the gate: the caller keeps the other cores busy),
// its network split over at most `workers` threads (0: worker_count(); 1
// for a caller whose own threads already fill the cores). Never throws: a
// file that cannot be read, or memory that runs out, is the row's error.
// want_hash: the file's content hash made in the same read (content_hash.h).
FileResult classify_file(const Network& network, const std::string& path, float* buffer, bool want_image,
                         size_t workers = 0, bool want_hash = false);

// classify_file for several files, the same rows: paths[k] is mapped (a
// plain float32 .npy: see MappedRecording, recording.h) or read into
// buffers[k] [kSignalLength], one after the other, then the recordings that
// were read are classified together (classify_together: their gates' sums
// side by side). Memory that runs out while they are classified is the
// error of every one of them, each marked out_of_memory, to be tried again
// alone. Throws std::bad_alloc only when its own few small lists cannot be
// had. workers as for classify_file.
std::vector<FileResult> classify_files_together(const Network& network, const std::vector<std::string>& paths,
                                                float* const* buffers, bool want_image, size_t workers = 0,
                                                bool want_hashes = false);

}  // namespace pdcnn
