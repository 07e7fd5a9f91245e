// The parameter store: eleven named float arrays (ten network tensors and
// the signal) in records (record.h), filled from plain-text files under
// ./dataset.
#pragma once

#include <cstdint>

#include "network.h"
#include "record.h"

namespace pdcnn {

// The eleven records, in registry order.
extern Model conv1_bias;    // [32]
extern Model conv1_weight;  // [32][1][3][3]
extern Model conv2_bias;    // [64]
extern Model conv2_weight;  // [64][32][3][3]
extern Model conv3_bias;    // [128]
extern Model conv3_weight;  // [128][64][3][3]
extern Model fc1_bias;      // [128]
extern Model fc1_weight;    // [128][18432]
extern Model fc2_bias;      // [4]
extern Model fc2_weight;    // [4][128]
extern Model data;          // [1300000] signal samples

// The ten network records as a network value that reads their arrays,
// without a copy: valid while no record is released or reloaded. Every
// network record must have its array (first_record_without_array).
Network store_network();

// Names, capacities and shapes of all records; creates their arrays.
void model_init();
// The record called model_name, or null.
Model* model(const char* model_name);
// The first record in registry order that has no array (its creation
// failed, or it was released), or null.
const Model* first_record_without_array();
// Creates a missing array (or, with "all", every missing one).
float* modelmym_init(const char* model_name);
// Releases an array: 1 released, 2 for "all", 0 nothing to release.
uint8_t modelmym_free(const char* model_name);
// Prints a record's report (or all eleven): 1, or 0 for an unknown name.
uint8_t model_info(const char* model_name);
// Loads a record (or "all", or a signal set) from its text file:
// 0 loaded, 1 "all", 4 no parameter file, 199 no signal/unopenable file,
// 200 array cannot be created. With scalar_twins the plain loader reads it
// (the comparison build), else the fast one: the same values and output.
uint8_t model_write(const char* model_name, bool scalar_twins = false);
// Replaces the signal with the set data_name: 1 switched, 0 failed. The
// loader as for model_write.
uint8_t model_switchdata(const char* data_name, bool scalar_twins = false);
// Prints loaded values start..end with stride gap: 1 printed, 0 refused.
uint8_t model_read(const char* model_name, uint32_t start, uint32_t end, uint32_t gap);

}  // namespace pdcnn
