#pragma once
// Float to fixed-point conversion, the pseudo-random fills and the block
// procedure that appends one layer's weights or biases to the ZARN model file.

#include <cstdint>
#include <cstdio>

namespace caffe {
class NetParameter;
}

// x scaled by 2^q, rounded half away from zero; NaN and values out of the
// 32-bit range give INT32_MIN.
int32_t toFixedPoint(float x, int32_t q);
// x scaled by 2^q, truncated toward zero; NaN and out-of-range give INT32_MIN.
int32_t toFixedPointTruncated(float x, int32_t q);

enum class Conversion { Rounded, Truncated };

// Whole-array forms of the conversions, narrowed to the stored width by
// keeping the low bits. Same results as the scalar forms, value by value.
void convertToInt8(const float* values, int64_t count, int32_t q, Conversion conversion,
                   int8_t* out);
void convertToInt16(const float* values, int64_t count, int32_t q, Conversion conversion,
                    int16_t* out);

// Two draws of rand per value: magnitude, then sign (odd means positive).
void randomWeightFill(int8_t* out, int64_t count);
void randomBiasFill(int16_t* out, int64_t count);

enum class BlockWidth { Weights8, Bias16 };
enum class RandomFill {
  Standard,          // the random weight or bias fill
  BiasLayerConstant  // -128 for every value, one unused draw each
};

struct BlockSpec {
  int blobIndex;
  int32_t expectedCount;
  Conversion conversion;
  int32_t q;
  BlockWidth width;
  RandomFill fill;
};

// Appends one block of exactly expectedCount values: the trained blob of the
// model layer at index modelLayer (-1 when there is none) when it holds
// exactly that many values, else the pseudo-random fill with its messages.
// A failed write throws OutputFailure.
void appendBlock(FILE* paramFile, const char* layerName, const caffe::NetParameter& netParams,
                 int32_t modelLayer, const BlockSpec& spec);
