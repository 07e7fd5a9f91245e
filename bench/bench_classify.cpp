// The library's classify on one recording, timed from C++: the figure that
// pdcnn.Classifier.classify's binding overhead is measured against
// (bench/classify_many_bench.py runs both).
//
//     bench_classify MODEL_DIR RECORDING REPEATS
//
// Prints the median wall time of one call in milliseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "network.h"
#include "pipeline.h"
#include "recording.h"

using namespace pdcnn;

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench_classify MODEL_DIR RECORDING REPEATS\n");
        return 2;
    }
    const Network network = Network::from_folder(argv[1]);
    std::vector<float> signal(kSignalLength);
    const RecordingRead r = read_recording(argv[2], signal.data());
    if (!r.ok) {
        std::fprintf(stderr, "%s: %s\n", argv[2], r.error.c_str());
        return 2;
    }
    const int repeats = std::max(1, std::atoi(argv[3]));
    std::vector<double> ms;
    const Options options = default_options();
    for (int i = 0; i < repeats; i++) {
        const auto start = std::chrono::steady_clock::now();
        const Result result = classify(network, signal.data(), signal.size(), options);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (i == 0) std::fprintf(stderr, "discharge %d label %d\n", result.discharge, result.label);
    }
    std::nth_element(ms.begin(), ms.begin() + ms.size() / 2, ms.end());
    std::printf("%.3f\n", ms[ms.size() / 2]);
    return 0;
}
