#include "fixed_point.h"

#include <cmath>
#include <cstdlib>
#include <memory>

#include "caffe.pb.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the ZARN model file stores biases least significant byte first");

namespace {

// 2^q exactly. For q in 0..30 this is the value of (1 << q) as a float; other
// counts scale by the same rule instead of shifting out of range.
inline float scaleFor(int32_t q) { return std::ldexp(1.0f, q); }

// Truncation of d to int32, or INT32_MIN when d is NaN or its truncation
// falls outside the int32 range. Written without branches so that whole
// arrays vectorise.
inline int32_t truncateOrMin(double d) {
  bool inRange = d > -2147483649.0 && d < 2147483648.0;
  int32_t r = static_cast<int32_t>(inRange ? d : 0.0);
  return inRange ? r : INT32_MIN;
}

inline int32_t roundScaled(float x, float scale) {
  float p = scale * x;
  // Half away from zero: the ordered test sends NaN and both zeros down the
  // subtracting branch; the half step is added in double precision.
  double d = static_cast<double>(p) + (x > 0.0f ? 0.5 : -0.5);
  return truncateOrMin(d);
}

inline int32_t truncateScaled(float x, float scale) {
  return truncateOrMin(static_cast<double>(scale * x));
}

template <typename Out>
void convertArray(const float* values, int64_t count, int32_t q, Conversion conversion,
                  Out* out) {
  const float scale = scaleFor(q);
  if (conversion == Conversion::Rounded) {
    for (int64_t i = 0; i < count; ++i) out[i] = static_cast<Out>(roundScaled(values[i], scale));
  } else {
    for (int64_t i = 0; i < count; ++i)
      out[i] = static_cast<Out>(truncateScaled(values[i], scale));
  }
}

template <typename Out>
void writeValues(FILE* paramFile, const Out* values, int64_t count) {
  if (count > 0) fwrite(values, sizeof(Out), static_cast<size_t>(count), paramFile);
}

template <typename Out>
void appendTyped(FILE* paramFile, const char* layerName, const caffe::BlobProto* blob,
                 const BlockSpec& spec) {
  const int64_t count = spec.expectedCount;
  std::unique_ptr<Out[]> buffer(new Out[static_cast<size_t>(count)]);
  if (blob != nullptr) {
    convertArray(blob->data().data(), count, spec.q, spec.conversion, buffer.get());
  } else {
    constexpr bool weights = sizeof(Out) == 1;
    printf(weights ? "Setting RAND Kernel Params for Layer %s \n"
                   : "Setting RAND BIAS Params for Layer %s \n",
           layerName);
    if (spec.fill == RandomFill::BiasLayerConstant) {
      for (int64_t i = 0; i < count; ++i) {
        (void)rand();
        buffer[i] = static_cast<Out>(-128);
      }
    } else if constexpr (weights) {
      randomWeightFill(reinterpret_cast<int8_t*>(buffer.get()), count);
    } else {
      randomBiasFill(reinterpret_cast<int16_t*>(buffer.get()), count);
    }
  }
  writeValues(paramFile, buffer.get(), count);
}

}  // namespace

int32_t toFixedPoint(float x, int32_t q) { return roundScaled(x, scaleFor(q)); }

int32_t toFixedPointTruncated(float x, int32_t q) { return truncateScaled(x, scaleFor(q)); }

void convertToInt8(const float* values, int64_t count, int32_t q, Conversion conversion,
                   int8_t* out) {
  convertArray(values, count, q, conversion, out);
}

void convertToInt16(const float* values, int64_t count, int32_t q, Conversion conversion,
                    int16_t* out) {
  convertArray(values, count, q, conversion, out);
}

void randomWeightFill(int8_t* out, int64_t count) {
  for (int64_t i = 0; i < count; ++i) {
    int a = rand() & 0x7F;
    int b = rand() & 1;
    out[i] = static_cast<int8_t>(b == 1 ? a : -a);
  }
}

void randomBiasFill(int16_t* out, int64_t count) {
  for (int64_t i = 0; i < count; ++i) {
    int a = rand() & 0x7FFF;
    int b = rand() & 1;
    out[i] = static_cast<int16_t>(b == 1 ? a : -a);
  }
}

void appendBlock(FILE* paramFile, const char* layerName, const caffe::NetParameter& netParams,
                 int32_t modelLayer, const BlockSpec& spec) {
  const bool weights = spec.width == BlockWidth::Weights8;
  const caffe::BlobProto* blob = nullptr;
  if (modelLayer != -1) {
    const caffe::LayerParameter& trained = netParams.layer(modelLayer);
    if (trained.blobs_size() > spec.blobIndex) {
      const caffe::BlobProto& candidate = trained.blobs(spec.blobIndex);
      if (candidate.data_size() == spec.expectedCount)
        blob = &candidate;
      else
        printf(weights ? "Kernel Size not matching!!" : "Bias Size not matching!!");
    }
  }
  if (weights)
    appendTyped<int8_t>(paramFile, layerName, blob, spec);
  else
    appendTyped<int16_t>(paramFile, layerName, blob, spec);
}
