// Where pdcnn-batch's table goes: standard output; a device or FIFO,
// written straight; or a regular file (a symlink's target), written as a
// temporary file beside it that replaces it, with its permissions, only
// when the table is complete -- also when the batch is ended by a signal,
// which removes the temporary file.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "recording_list.h"

namespace pdcnn {

// What a batch reads, which its table never takes the place of: the
// recordings, the model folder's files, the --files-from list, and the
// images in the --images folder (earlier ones, and the ones to be written).
struct Inputs {
    const std::vector<Item>& items;
    std::string model_dir, list, images_dir;
};

struct Output {
    FILE* file = stdout;
    std::string final_path, temp_path;  // temp_path: a regular file's table, until complete
    int error = 0;                      // errno of the first write that failed

    // Prepares the destination for path ("-": standard output). Empty, or
    // why not: a folder, one of the batch's inputs, no such folder, no
    // permission.
    std::string open(const std::string& path, const Inputs& inputs);

    // Pushes the rows written so far out; false once a write has failed.
    bool flush();

    // Removes the unfinished table.
    void discard();

    // Completes the table. Empty, or why it could not be written.
    std::string commit();
};

// Removes an unfinished table file, if there is one (the batch ends on an
// error that no recording's row holds).
void remove_partial_table();

}  // namespace pdcnn
