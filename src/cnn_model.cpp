#include "cnn_model.h"
namespace pdcnn {
Model conv1_bias, conv1_weight, conv2_bias, conv2_weight, conv3_bias, conv3_weight, fc1_bias, fc1_weight, fc2_bias, fc2_weight, data;
void model_init() {}
Model* model(const char*) { return nullptr; }
float* modelmym_init(const char*) { return nullptr; }
uint8_t modelmym_free(const char*) { return 0; }
uint8_t model_info(const char*) { return 0; }
uint8_t model_write(const char*) { return 0; }
uint8_t model_switchdata(const char*) { return 0; }
uint8_t model_read(const char*, uint32_t, uint32_t, uint32_t) { return 0; }
}  // namespace pdcnn
