// A set of recordings -- files by path, values already in memory --
// classified on several threads, the results handed over in the order
// given: the one scheduler of pdcnn-batch and the Python module.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "classify_file.h"
#include "network.h"
#include "pipeline.h"

namespace pdcnn {

// One recording of a set.
struct SetRecording {
    std::string path;              // the file to read (with values null); the row's path either way
    const void* values = nullptr;  // or n values in memory: float32, or float64 with is_double
    size_t n = 0;
    bool is_double = false;        // rounded to the nearest float32, as a float64 .npy is read
    bool want_image = false;       // the [100][100] image in the result (a discharge only)
    std::string error;             // a recording known to fail: its row is this error, nothing read
};

struct SetOptions {
    size_t threads = 0;          // threads the set is split over; 0: worker_count()
    bool want_hashes = false;    // each file's content hash from the same read
    bool scalar_twins = false;   // the plain loops only (values in memory)
};

// Called once per recording, in the order given, one call at a time (on
// whichever thread of the set finished it). false stops the set: no more
// groups are started, nothing more handed over.
using TakeResult = std::function<bool(size_t index, FileResult& result)>;

// Classifies the recordings on up to options.threads threads of the pool
// (parallel_for; a thread the system refused leaves its share to the
// others). Each thread takes the next group of up to fast::kGateRecordings
// recordings -- a short set is shared out evenly -- and classifies them
// together: files as classify_files_together reads them (a plain float32
// .npy where it lies), values in place or, short or float64, copied full
// length. A recording of a group that ran short of memory is tried again
// alone, and from then on the set goes lean: one recording at a time, on
// one buffer. The network of a recording gets the
// threads no group takes. Signal buffers come from the kept buffers
// (kept_buffers.h), as many as memory allows. A file's failure is its
// row's error; values that cannot be classified even alone throw
// std::bad_alloc. Returns false when take stopped the set.
bool classify_set(const Network& network, const std::vector<SetRecording>& set, const SetOptions& options,
                  const TakeResult& take);

// classify_set's results, all of them, in order.
std::vector<FileResult> classify_set(const Network& network, const std::vector<SetRecording>& set,
                                     const SetOptions& options);

// Values in memory classified alone with options (classify): the row a
// set gives them, a short or float64 recording's copy made in a kept
// buffer. Throws std::bad_alloc.
FileResult classify_values(const Network& network, const SetRecording& r, const Options& options);

// Recording files classified as pdcnn-batch classifies them, one result per
// path, in order. With pngs (one per path, "" for none), each classified
// recording's picture is written there -- a png ending in "/" is a folder,
// the picture named there by the content hash's first 32 digits -- and a
// failed write is the row's error; the results keep no image. With hashes,
// each result keeps its file's content hash. pngs is empty or as long as
// paths.
std::vector<FileResult> classify_files_to_pictures(const Network& network, const std::vector<std::string>& paths,
                                                   size_t threads, const std::vector<std::string>& pngs,
                                                   bool hashes);

}  // namespace pdcnn
