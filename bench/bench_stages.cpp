// Per-stage timings of pdcnn, each stage through its fast form and through
// its plain scalar twin. Run inside a working directory that holds the demo
// dataset (bench/run_bench.py does this).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "cnn.h"
#include "cnn_model.h"
#include "pipeline.h"
#include "run.h"

using namespace pdcnn;

namespace {

// Runs fn with standard output sent to /dev/null: the loader and the run
// report on the console, which is not what is being measured.
void quietly(const std::function<void()>& fn) {
    std::fflush(stdout);
    static const int devnull = open("/dev/null", O_WRONLY);
    int saved = dup(1);
    dup2(devnull, 1);
    fn();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
}

// The form the stages run in: the fast one, or the scalar twins for the
// "/literal" figures (set per benchmark in main; the loads and the console
// run take it too).
Options form;

std::vector<float> conv_block(const std::vector<float>& x, int side, int channels, const Model& w, const Model& b) {
    std::vector<float> e = expand(x.data(), side, channels);
    std::vector<float> c = convolution(w, b, e.data(), side + 2, form);
    return pooling(w, c.data(), static_cast<uint8_t>(side), form);
}

// Inputs of every stage, computed once.
struct Inputs {
    float value[3];
    std::vector<float> image;  // [1][100][100]
    std::vector<float> pool1;  // [32][50][50]
    std::vector<float> pool2;  // [64][25][25]
    std::vector<float> pool3;  // [128][12][12]
};

Inputs& inputs() {
    static Inputs in = [] {
        Inputs i{};
        calculate_statistics(data, i.value);
        i.image = generateMatrix(data, i.value, form);
        i.pool1 = conv_block(i.image, kSide1, 1, conv1_weight, conv1_bias);
        i.pool2 = conv_block(i.pool1, kSide2, kConv1Kernels, conv2_weight, conv2_bias);
        i.pool3 = conv_block(i.pool2, kSide3, kConv2Kernels, conv3_weight, conv3_bias);
        return i;
    }();
    return in;
}

struct Stage {
    const char* name;
    std::function<void()> run;
};

const std::vector<Stage>& stages() {
    static const std::vector<Stage> all = {
        {"load_fc1", [] { quietly([] { model_write("fc1_weight", form.scalar_twins); }); }},
        {"load_signal", [] { quietly([] { model_write("split_3", form.scalar_twins); }); }},
        {"gate", [] {
             float v[3];
             calculate_statistics(data, v);
             benchmark::DoNotOptimize(check_threshold(data, v, form));
         }},
        {"image", [] { benchmark::DoNotOptimize(generateMatrix(data, inputs().value, form)); }},
        {"conv_block1", [] { benchmark::DoNotOptimize(conv_block(inputs().image, kSide1, 1, conv1_weight, conv1_bias)); }},
        {"conv_block2", [] { benchmark::DoNotOptimize(conv_block(inputs().pool1, kSide2, kConv1Kernels, conv2_weight, conv2_bias)); }},
        {"conv_block3", [] { benchmark::DoNotOptimize(conv_block(inputs().pool2, kSide3, kConv2Kernels, conv3_weight, conv3_bias)); }},
        {"dense_head", [] {
             std::vector<float> h = hidden(fc1_weight, fc1_bias, inputs().pool3.data(), form);
             std::vector<float> s = output(fc2_weight, fc2_bias, h.data());
             benchmark::DoNotOptimize(calculate_probabilities(fc2_weight, s.data()));
         }},
        {"inference", [] { quietly([] { cnn_run(form); }); }},
    };
    return all;
}

}  // namespace

int main(int argc, char** argv) {
    quietly([] {
        model_init();
        model_write("all");
        model_switchdata("split_3");
    });
    if (!data.array || data.realength != data.maxlength || fc1_weight.realength != fc1_weight.maxlength) {
        std::fprintf(stderr, "run this in a working directory holding the demo dataset\n");
        return 1;
    }
    inputs();
    for (const Stage& s : stages()) {
        for (bool twin : {true, false}) {
            std::string name = std::string(s.name) + (twin ? "/literal" : "/fast");
            benchmark::RegisterBenchmark(name.c_str(), [&s, twin](benchmark::State& st) {
                form.scalar_twins = twin;
                for (auto _ : st) s.run();
                form.scalar_twins = false;
            })->Unit(benchmark::kMillisecond)->UseRealTime();
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
