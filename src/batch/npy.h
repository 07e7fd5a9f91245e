// numpy's .npy files: reading a one-dimensional float array into floats,
// writing a float32 matrix.
//
// A file is the magic "\x93NUMPY", a version (1.0 with a 2-byte header
// length, 2.0 and 3.0 with a 4-byte one), a header that is a Python dict
// literal {'descr': ..., 'fortran_order': ..., 'shape': (...), } padded
// with blanks and a '\n', then the raw elements.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace pdcnn {

// What a .npy header says, for the forms a recording may take.
struct NpyHeader {
    bool big_endian = false;
    uint32_t item_size = 0;   // 4 (float32) or 8 (float64)
    uint64_t count = 0;       // elements: the one dimension
    uint64_t data_offset = 0; // bytes before the first element
};

// Parses the header of a one-dimensional float32 or float64 array in C
// order, either byte order. False with a reason in error for anything else.
bool parse_npy_header(const char* bytes, size_t size, NpyHeader& header, std::string& error);

// Reads a .npy recording from f (positioned at its start) into
// array[0..capacity): the first min(count, capacity) elements, float64
// rounded to the nearest float32. The file must hold all the elements its
// header promises. Returns the number stored, or -1 with a reason in error;
// *held (when given) is the array's length, which may exceed the capacity.
int64_t read_npy_floats(FILE* f, float* array, uint32_t capacity, std::string& error, uint64_t* held = nullptr);

// Writes rows x cols float32 values (row after row) as a little-endian
// two-dimensional .npy in C order. False when the file cannot be written.
bool write_npy_matrix(const char* path, const float* values, uint32_t rows, uint32_t cols);

}  // namespace pdcnn
