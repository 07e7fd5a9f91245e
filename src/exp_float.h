// The softmax's exponential: e^x correctly rounded to the nearest float,
// computed with plain double additions and multiplications only, so that
// every machine, compiler and C library gives the same bits.
#pragma once

namespace pdcnn {

float exp_float(float x);

}  // namespace pdcnn
