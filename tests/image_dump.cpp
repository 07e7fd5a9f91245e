// image_dump: the gate, image and class scores pdcnn computes for a
// recording, as bits, for the Python package's tests to compare with
// pdcnn.image and the package's numpy forward pass.
//
//   image_dump WORKDIR OUT
//
// Loads WORKDIR/dataset (parameter files and _data/split_3.txt) as the
// program does and writes OUT as raw little-endian float32: max, mean and
// deviation of the magnitudes, the verdict (0 or 1), the [100 amplitude
// rows][100 time columns] image of the stage the program runs, the same
// image from its scalar twin, then the [4] class scores of the program's
// classification (NaN when there is no discharge). The loader's reports go
// to standard output as in the program.
#include <cstdio>
#include <filesystem>
#include <limits>
#include <vector>

#include "cnn.h"
#include "cnn_fast.h"
#include "cnn_model.h"

int main(int argc, char** argv) {
    using namespace pdcnn;
    if (argc != 3) {
        std::fprintf(stderr, "usage: image_dump WORKDIR OUT\n");
        return 2;
    }
    const std::filesystem::path out_path = std::filesystem::absolute(argv[2]);
    std::filesystem::current_path(argv[1]);
    model_init();
    model_write("all");
    if (model_switchdata("split_3") != 1) {
        std::fprintf(stderr, "image_dump: no signal in %s\n", argv[1]);
        return 1;
    }
    // classify sets scores only for a discharge; they stay NaN otherwise.
    float value[3] = {0.0f, 0.0f, 0.0f};
    std::vector<float> scores(kClasses, std::numeric_limits<float>::quiet_NaN());
    const float verdict = fast::classify(store_network(), data, value, scores);
    const std::vector<float> image = fast::generateMatrix(data, value);
    const std::vector<float> twin = scalar::generateMatrix(data, value);

    std::FILE* f = std::fopen(out_path.c_str(), "wb");
    if (f == nullptr) {
        std::perror(out_path.c_str());
        return 1;
    }
    std::fwrite(value, sizeof(float), 3, f);
    std::fwrite(&verdict, sizeof(float), 1, f);
    std::fwrite(image.data(), sizeof(float), image.size(), f);
    std::fwrite(twin.data(), sizeof(float), twin.size(), f);
    std::fwrite(scores.data(), sizeof(float), scores.size(), f);
    return std::fclose(f) == 0 ? 0 : 1;
}
