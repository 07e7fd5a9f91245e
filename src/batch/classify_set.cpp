#include "classify_set.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>

#include "entry_reader.h"
#include "image_png.h"
#include "kept_buffers.h"
#include "parallel.h"
#include "fp_rules.h"

namespace pdcnn {
namespace {

// ---- Values in memory --------------------------------------------------------

// Whether values are classified from a copy: float64 ones (rounded) or
// float32 ones shorter than the program's signal (padded with zeros).
bool needs_copy(const SetRecording& r) { return r.values && (r.is_double || r.n < kSignalLength); }

// The kSignalLength values to classify: r's in place, or their copy in
// buffer -- a float64 value rounded to the nearest float32, then zeros.
const float* full_length(const SetRecording& r, float* buffer) {
    if (!needs_copy(r)) return static_cast<const float*>(r.values);
    const size_t kept = std::min<size_t>(r.n, kSignalLength);
    if (r.is_double) {
        const double* x = static_cast<const double*>(r.values);
        for (size_t i = 0; i < kept; i++) buffer[i] = static_cast<float>(x[i]);  // nearest
    } else {
        const float* x = static_cast<const float*>(r.values);
        std::copy(x, x + kept, buffer);
    }
    std::fill(buffer + kept, buffer + kSignalLength, 0.0f);
    return buffer;
}

// The row of r from its classification result of the values at signal.
FileResult values_row(const SetRecording& r, Result& result, const float* signal) {
    FileResult d;
    d.row.path = r.path;
    d.row.counted = true;
    d.row.samples = r.n;
    fill_row(result, signal, static_cast<uint32_t>(std::min<size_t>(r.n, kSignalLength)), d);
    return d;
}

// r's values classified alone; buffer [kSignalLength] for a copy.
FileResult values_alone(const Network& network, const SetRecording& r, float* buffer, const Options& options) {
    const float* signal = full_length(r, buffer);
    Result result = classify(network, signal, kSignalLength, options);
    return values_row(r, result, signal);
}

// ---- One group ----------------------------------------------------------------

// The error row of a recording known to fail.
FileResult error_row(const SetRecording& r) {
    FileResult d;
    d.row.path = r.path;
    d.row.error = r.error;
    return d;
}

// One recording alone on buffer (after its group ran short of memory).
FileResult classify_alone(const Network& net, const SetRecording& r, float* buffer, size_t workers,
                          const SetOptions& o) {
    if (!r.error.empty()) return error_row(r);
    if (!r.values) return classify_file(net, r.path, buffer, r.want_image, workers, o.want_hashes);
    Options options = default_options();
    options.scalar_twins = o.scalar_twins;
    options.workers = workers;
    options.image_ahead = false;
    options.want_image = r.want_image;
    return values_alone(net, r, buffer, options);
}

// set[first, first + count) classified together, buffers[k] for the k-th:
// the files by classify_files_together, the values by classify_together
// (those that ran short of memory marked out_of_memory).
std::vector<FileResult> classify_group(const Network& net, const std::vector<SetRecording>& set, size_t first,
                                       size_t count, float* const* buffers, size_t workers, const SetOptions& o) {
    std::vector<FileResult> done(count);
    std::vector<size_t> files, values;
    bool want_image = false;
    for (size_t k = 0; k < count; ++k) {
        const SetRecording& r = set[first + k];
        if (!r.error.empty()) done[k] = error_row(r);
        else (r.values ? values : files).push_back(k);
        want_image = want_image || r.want_image;
    }
    if (!files.empty()) {
        std::vector<std::string> paths;
        std::vector<float*> mine;
        for (size_t k : files) paths.push_back(set[first + k].path), mine.push_back(buffers[k]);
        std::vector<FileResult> read = classify_files_together(net, paths, mine.data(), want_image, workers,
                                                               o.want_hashes);
        for (size_t j = 0; j < files.size(); ++j) done[files[j]] = std::move(read[j]);
    }
    if (!values.empty()) {
        std::vector<const float*> signals;
        for (size_t k : values) signals.push_back(full_length(set[first + k], buffers[k]));
        const std::vector<size_t> lengths(values.size(), kSignalLength);
        Options options = default_options();
        options.scalar_twins = o.scalar_twins;
        options.workers = workers;
        options.image_ahead = false;
        options.want_image = want_image;
        try {
            std::vector<Result> results = classify_together(net, signals.data(), lengths.data(), values.size(), options);
            for (size_t j = 0; j < values.size(); ++j)
                done[values[j]] = values_row(set[first + values[j]], results[j], signals[j]);
        } catch (const std::bad_alloc&) {
            for (size_t k : values) done[k].out_of_memory = true;
        }
    }
    for (size_t k = 0; k < count; ++k)
        if (!set[first + k].want_image) done[k].image.clear();
    return done;
}

// ---- The set ------------------------------------------------------------------

// What the threads of one set share: the next group to take, and the
// results waiting to be handed over in order.
struct SetRun {
    const Network& net;
    const std::vector<SetRecording>& set;
    const SetOptions& options;
    const TakeResult& take;
    size_t group, workers;

    SetRun(const Network& n, const std::vector<SetRecording>& s, const SetOptions& o, const TakeResult& t, size_t g,
           size_t w)
        : net(n), set(s), options(o), take(t), group(g), workers(w) {}

    std::atomic<size_t> next{0};     // first recording of the next group
    std::atomic<bool> stop{false};   // take said so, or a thread failed

    // Going lean: a recording that ran short of memory beside others waits
    // for the groups being classified to finish (and their threads to give
    // back their buffers), then is classified alone, holding gate.
    std::mutex gate;                 // guards the two below; held by a recording classified alone
    std::condition_variable idle;    // busy came down to 0
    bool lean = false;               // one recording at a time, from now on
    FloatBuffer spare;               // the one buffer kept then
    size_t busy = 0;                 // groups being classified together

    std::mutex lock;                 // guards the three below
    std::map<size_t, std::vector<FileResult>> waiting;  // finished groups by their first recording
    size_t handed = 0;               // recordings handed over
    bool handing = false;            // a thread is handing results over

    // Keeps a finished group, then hands over whatever is next in order,
    // unless another thread is doing so already (it will find this group).
    void finish(size_t first, std::vector<FileResult> done) {
        {
            std::lock_guard<std::mutex> hold(lock);
            waiting.emplace(first, std::move(done));
            if (handing) return;
            handing = true;
        }
        for (;;) {
            std::vector<FileResult> ready;
            size_t at;
            {
                std::lock_guard<std::mutex> hold(lock);
                auto it = waiting.find(handed);
                if (it == waiting.end() || stop) {
                    handing = false;
                    return;
                }
                at = handed;
                ready = std::move(it->second);
                waiting.erase(it);
                handed += ready.size();
            }
            for (size_t k = 0; k < ready.size() && !stop; ++k)
                if (!take(at + k, ready[k])) stop = true;
        }
    }

    // One thread's part: the next group, while there is one, on its buffers.
    void run(std::vector<FloatBuffer>& buffers) {
        std::vector<float*> own;
        for (FloatBuffer& b : buffers) own.push_back(b.get());
        static float* const kNone[fast::kGateRecordings] = {};
        float* const* bufs = own.empty() ? kNone : own.data();
        for (size_t first; !stop && (first = next.fetch_add(group)) < set.size();) {
            const size_t count = std::min(group, set.size() - first);
            std::vector<FileResult> done(count);
            bool together;
            {
                std::lock_guard<std::mutex> hold(gate);
                together = !lean;
                busy += together;
            }
            if (together) {
                std::vector<FileResult> tried = classify_group(net, set, first, count, bufs, workers, options);
                done.swap(tried);
                std::lock_guard<std::mutex> hold(gate);
                if (lean) buffers.clear(), own.clear();
                busy--;
                idle.notify_all();
            }
            for (size_t k = 0; k < count; ++k)
                if (!together || done[k].out_of_memory) done[k] = alone(set[first + k], buffers, own);
            finish(first, std::move(done));
        }
    }

    // r classified alone, once every group in hand has finished: from then
    // on the set is lean, one buffer in all (spare, this thread's first).
    FileResult alone(const SetRecording& r, std::vector<FloatBuffer>& buffers, std::vector<float*>& own) {
        std::unique_lock<std::mutex> hold(gate);
        if (!lean) {
            lean = true;
            keep_loader_memory(0);
            if (!buffers.empty()) spare = std::move(buffers[0]);
        }
        buffers.clear(), own.clear();
        idle.wait(hold, [&] { return busy == 0; });
        return classify_alone(net, r, spare.get(), workers, options);
    }
};

}  // namespace

FileResult classify_values(const Network& network, const SetRecording& r, const Options& options) {
    std::vector<FloatBuffer> buffer = take_buffers(kSignalLength, needs_copy(r) ? 1 : 0, needs_copy(r) ? 1 : 0);
    FileResult d = values_alone(network, r, buffer.empty() ? nullptr : buffer[0].get(), options);
    give_back_buffers(kSignalLength, buffer);
    return d;
}

bool classify_set(const Network& network, const std::vector<SetRecording>& set, const SetOptions& options,
                  const TakeResult& take) {
    const size_t n = set.size();
    if (n == 0) return true;
    // Threads: as asked, but no more than the pool has (the others' groups
    // would wait for a thread, holding their buffers).
    const size_t threads = std::max<size_t>(1, std::min(workers_or_default(options.threads), detail::pool_helpers() + 1));
    size_t group = std::max<size_t>(1, std::min(fast::kGateRecordings, (n + threads - 1) / threads));
    size_t slices = std::max<size_t>(1, std::min(threads, (n + group - 1) / group));
    // A buffer per recording of a group, for a file or a copy of values.
    const bool buffered = std::any_of(set.begin(), set.end(), [](const SetRecording& r) {
        return r.error.empty() && (!r.values || needs_copy(r));
    });
    std::vector<FloatBuffer> buffers;
    if (buffered) {
        buffers = take_buffers(kSignalLength, slices * group, 1);
        slices = std::min(slices, buffers.size());
        group = std::min(group, buffers.size() / slices);
    }
    std::vector<std::vector<FloatBuffer>> per_thread(slices);
    for (size_t s = 0; s < slices && buffered; ++s)
        for (size_t k = 0; k < group; ++k) per_thread[s].push_back(std::move(buffers[s * group + k]));
    buffers.clear();  // any left over: freed
    SetRun run(network, set, options, take, group, std::max<size_t>(1, threads / slices));
    parallel_for(slices, slices, [&](size_t begin, size_t end) {
        for (size_t s = begin; s < end; ++s) {
            try {
                run.run(per_thread[s]);
            } catch (...) {
                run.stop = true;
                throw;
            }
        }
    });
    for (std::vector<FloatBuffer>& b : per_thread) give_back_buffers(kSignalLength, b);
    return run.handed == n && !run.stop;
}

std::vector<FileResult> classify_set(const Network& network, const std::vector<SetRecording>& set,
                                     const SetOptions& options) {
    std::vector<FileResult> out(set.size());
    classify_set(network, set, options, [&](size_t i, FileResult& r) {
        out[i] = std::move(r);
        return true;
    });
    return out;
}

std::vector<FileResult> classify_files_to_pictures(const Network& network, const std::vector<std::string>& paths,
                                                   size_t threads, const std::vector<std::string>& pngs,
                                                   bool hashes) {
    std::vector<SetRecording> set(paths.size());
    bool by_hash = hashes;  // a picture named by its content hash needs it too
    for (size_t i = 0; i < paths.size(); i++) {
        set[i].path = paths[i];
        set[i].want_image = !pngs.empty() && !pngs[i].empty();
        by_hash = by_hash || (set[i].want_image && pngs[i].back() == '/');
    }
    std::vector<FileResult> out(paths.size());
    classify_set(network, set, SetOptions{threads, by_hash, false}, [&](size_t i, FileResult& r) {
        if (set[i].want_image && !r.image.empty()) {
            const std::string& png = pngs[i];
            r.row.error = write_picture(png.back() == '/' ? png + r.content_hash.substr(0, 32) + ".png" : png,
                                        r.image.data());
        }
        r.image.clear();
        if (!hashes) r.content_hash.clear();
        out[i] = std::move(r);
        return true;
    });
    return out;
}

}  // namespace pdcnn
