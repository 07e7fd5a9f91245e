// pdcnn-batch's recordings and the names of their images: the arguments
// expanded (folders listed), a --files-from list read, and each
// recording's image files named and written beside the others.
#pragma once

#include <string>
#include <vector>

namespace pdcnn {

// One recording named by the arguments: its path, or the error of a name
// that gives none (a missing file, a folder without recordings).
struct Item {
    std::string path;
    std::string error;
};

// The recordings named by the arguments, in order: a file as given, a folder
// as its *.txt and *.npy files sorted by name (not recursive), hidden names
// (starting with '.', as macOS's "._x.npy" copies) left out as a shell glob
// leaves them. A folder without any, or a name that does not exist, is an
// item with its error.
std::vector<Item> list_recordings(const std::vector<std::string>& args);

// The paths listed in a file (or standard input for "-"), one per line (a
// "\r\n" line end, from Windows, is a line end too) or, with
// nul_separated, each ended by a NUL byte; empty entries are skipped.
// False with the reason when the list cannot be read.
bool read_path_list(const std::string& from, bool nul_separated, std::vector<std::string>& paths,
                    std::string& error);

// Makes the folder (and its parents) if need be and tries a file in it:
// empty, or why no image could be written there.
std::string usable_folder(const std::string& dir);

// The image files of the recordings: dir/<stem>.png and .npy.
struct ImageWriter {
    std::string dir;                 // empty: no images
    std::vector<std::string> stems;  // [item]: its file stem
    std::vector<bool> renamed;       // [item]: its stem has a "-2", "-3", ...

    // The file stems of all recordings, in order: a name without its
    // extension, with "-2", "-3", ... when an earlier recording had it.
    void plan(const std::vector<Item>& items);

    // dir/<stem of item index><extension>.
    std::string file(size_t index, const char* extension) const;

    // An image never replaces a file: a recording of the batch, an earlier
    // run's image, anything. Empty, or the first file in the way.
    std::string file_in_the_way() const;

    // Writes the .png and .npy of image [100][100] for item index (path),
    // the pair whole or not at all: empty, or why not. note: what to say
    // of a renamed image, or empty.
    std::string write(size_t index, const std::string& path, const float* image, std::string& note) const;
};

}  // namespace pdcnn
