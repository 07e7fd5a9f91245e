// The batch's model load.
#include "model_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "cnn_model.h"
#include "entry_reader.h"

namespace pdcnn {

namespace {

// The network records in registry order, with their shapes for messages.
struct Tensor {
    Model* record;
    const char* shape;
};
const Tensor kTensors[] = {
    {&conv1_bias, "[32]"},       {&conv1_weight, "[32][1][3][3]"}, {&conv2_bias, "[64]"},
    {&conv2_weight, "[64][32][3][3]"}, {&conv3_bias, "[128]"}, {&conv3_weight, "[128][64][3][3]"},
    {&fc1_bias, "[128]"},        {&fc1_weight, "[128][18432]"},    {&fc2_bias, "[4]"},
    {&fc2_weight, "[4][128]"},
};
static_assert(sizeof kTensors / sizeof kTensors[0] == 10, "ten network tensors");

std::string lines(uint64_t n) { return std::to_string(n) + (n == 1 ? " line" : " lines"); }

}  // namespace

bool load_model_files(const std::string& dir, std::string& error) {
    for (const Tensor& t : kTensors) {
        Model& m = *t.record;
        if (!m.array) {  // model_init found no memory for it
            error = std::string("out of memory: no room for the ") + m.name + " " + t.shape + " tensor";
            return false;
        }
        const std::string path = (std::filesystem::path(dir) / (std::string(m.name) + ".txt")).string();
        FILE* f = open_for_reading(path.c_str());
        if (!f) {
            error = "model file " + path + " cannot be read: " + std::strerror(errno);
            return false;
        }
        m.realength = 0;
        // Read to the end: a file with more values than its tensor is as
        // wrong as a short one (another tensor's file, say).
        const LoadCounts c = load_values(f, m.array, m.maxlength, nullptr, ReadTo::end);
        const bool failed = std::ferror(f) != 0;
        std::fclose(f);
        if (failed) {
            error = "model file " + path + " cannot be read: read error";
            return false;
        }
        m.realength = c.values;
        if (c.bad_entries)
            std::fprintf(stderr, "pdcnn-batch: model file %s: %s without a number (skipped)\n", path.c_str(),
                         lines(c.bad_entries).c_str());
        if (c.long_lines)
            std::fprintf(stderr,
                         "pdcnn-batch: model file %s: %s of 110 characters or more "
                         "(each read as several entries)\n",
                         path.c_str(), lines(c.long_lines).c_str());
        if (c.values < m.maxlength || c.values_beyond) {
            error = "model file " + path + " holds " + std::to_string(c.values + c.values_beyond) + " values; " +
                    m.name + " " + t.shape + " needs " + std::to_string(m.maxlength);
            return false;
        }
    }
    return true;
}

}  // namespace pdcnn
