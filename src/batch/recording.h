// Reading one recording -- a text file in the loader's entry rules or a
// one-dimensional .npy -- into a buffer the size of the signal record.
#pragma once

#include <cstdint>
#include <string>

namespace pdcnn {

struct RecordingRead {
    bool ok = false;
    bool text = false;        // a .txt: the line counts apply
    uint32_t samples = 0;     // values stored from index 0
    uint32_t bad_lines = 0;   // entries with no number
    uint32_t long_lines = 0;  // lines of 110 characters or more
    std::string error;        // why not ok
};

// Whether a file name ends in .txt or .npy (in any letter case).
bool is_recording_name(const std::string& name);

// Fills signal[0 .. kSignalLength) from the file at path: its values from
// index 0 (at most kSignalLength), then zeros, as the store leaves a signal
// that ends early. Reads only; never throws for bad input.
RecordingRead read_recording(const std::string& path, float* signal);

}  // namespace pdcnn
