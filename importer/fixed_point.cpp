#include "fixed_point.h"

#include <sys/mman.h>

#include <cmath>
#include <cstdlib>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "caffe.pb.h"
#include "output_files.h"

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
void convertScalar(const float* values, int64_t count, float scale, Conversion conversion,
                   Out* out) {
  if (conversion == Conversion::Rounded) {
    for (int64_t i = 0; i < count; ++i) out[i] = static_cast<Out>(roundScaled(values[i], scale));
  } else {
    for (int64_t i = 0; i < count; ++i)
      out[i] = static_cast<Out>(truncateScaled(values[i], scale));
  }
}

#if defined(__SSE2__)
// Four values at a time, entirely in single precision, with the same
// results as the scalar forms above.
//
// The conversion instruction truncates toward zero and gives INT32_MIN for
// NaN and for every value outside the int32 range, which is exactly the
// truncating form. Rounding adds one step away from zero to that truncation
// t when the fraction f = p - t reaches one half in magnitude; p + 0.5 in
// double precision truncates to the same integer. When t is INT32_MIN for
// being out of range, |f| is 1 or more (or NaN) and no step is added. The
// direction follows the sign test on x, as in the scalar form; the scale is
// never negative, so p has the sign of x or is zero.
inline __m128i truncated4(__m128 p) { return _mm_cvttps_epi32(p); }

inline __m128i rounded4(__m128 x, __m128 p) {
  const __m128i t = _mm_cvttps_epi32(p);
  const __m128 f = _mm_sub_ps(p, _mm_cvtepi32_ps(t));
  const __m128 positive = _mm_cmpgt_ps(x, _mm_setzero_ps());
  const __m128 up = _mm_and_ps(_mm_cmpge_ps(f, _mm_set1_ps(0.5f)),
                               _mm_cmplt_ps(f, _mm_set1_ps(1.0f)));
  const __m128 down = _mm_and_ps(_mm_cmple_ps(f, _mm_set1_ps(-0.5f)),
                                 _mm_cmpgt_ps(f, _mm_set1_ps(-1.0f)));
  // Masks are -1 where set: subtracting one steps up, adding one steps down.
  const __m128i stepUp = _mm_castps_si128(_mm_and_ps(positive, up));
  const __m128i stepDown = _mm_castps_si128(_mm_andnot_ps(positive, down));
  return _mm_add_epi32(_mm_sub_epi32(t, stepUp), stepDown);
}

inline __m128i convert4(const float* values, __m128 scale, bool rounded) {
  const __m128 x = _mm_loadu_ps(values);
  const __m128 p = _mm_mul_ps(scale, x);
  return rounded ? rounded4(x, p) : truncated4(p);
}

// Low 8 bits of sixteen results.
inline void store16(int8_t* out, __m128i a, __m128i b, __m128i c, __m128i d) {
  const __m128i low = _mm_set1_epi32(0xFF);
  const __m128i ab = _mm_packs_epi32(_mm_and_si128(a, low), _mm_and_si128(b, low));
  const __m128i cd = _mm_packs_epi32(_mm_and_si128(c, low), _mm_and_si128(d, low));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(ab, cd));
}

// Low 16 bits of eight results, sign-extended first so the pack cannot
// saturate.
inline void store8(int16_t* out, __m128i a, __m128i b) {
  const __m128i a16 = _mm_srai_epi32(_mm_slli_epi32(a, 16), 16);
  const __m128i b16 = _mm_srai_epi32(_mm_slli_epi32(b, 16), 16);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packs_epi32(a16, b16));
}

template <bool rounded>
void convertBlocks(const float* values, int64_t blocks, float scale, int8_t* out) {
  const __m128 s = _mm_set1_ps(scale);
  for (int64_t i = 0; i < blocks * 16; i += 16)
    store16(out + i, convert4(values + i, s, rounded), convert4(values + i + 4, s, rounded),
            convert4(values + i + 8, s, rounded), convert4(values + i + 12, s, rounded));
}

template <bool rounded>
void convertBlocks(const float* values, int64_t blocks, float scale, int16_t* out) {
  const __m128 s = _mm_set1_ps(scale);
  for (int64_t i = 0; i < blocks * 16; i += 16) {
    store8(out + i, convert4(values + i, s, rounded), convert4(values + i + 4, s, rounded));
    store8(out + i + 8, convert4(values + i + 8, s, rounded),
           convert4(values + i + 12, s, rounded));
  }
}
#endif

template <typename Out>
void convertArray(const float* values, int64_t count, int32_t q, Conversion conversion,
                  Out* out) {
  const float scale = scaleFor(q);
  int64_t done = 0;
#if defined(__SSE2__)
  const int64_t blocks = count / 16;
  if (conversion == Conversion::Rounded)
    convertBlocks<true>(values, blocks, scale, out);
  else
    convertBlocks<false>(values, blocks, scale, out);
  done = blocks * 16;
#endif
  convertScalar(values + done, count - done, scale, conversion, out + done);
}

template <typename Out>
void writeValues(FILE* paramFile, const Out* values, int64_t count) {
  if (count > 0) writeChecked(paramFile, values, sizeof(Out) * static_cast<size_t>(count));
}

// One block's values, from allocation to the end of their write. The buffer
// is filled once from start to end, so its pages are mapped in one call
// rather than faulted in one by one, and one of several MiB is placed on
// whole huge pages.
template <typename Out>
class BlockBuffer {
 public:
  explicit BlockBuffer(int64_t count) {
    constexpr size_t kPage = 4096;
    constexpr size_t kHugePage = size_t{2} << 20;
    const size_t bytes = static_cast<size_t>(count) * sizeof(Out);
    if (bytes >= 2 * kHugePage) {
      const size_t whole = (bytes + kHugePage - 1) & ~(kHugePage - 1);
      values_ = static_cast<Out*>(aligned_alloc(kHugePage, whole));
      if (values_ != nullptr) madvise(values_, whole, MADV_HUGEPAGE);
    } else {
      values_ = static_cast<Out*>(malloc(bytes > 0 ? bytes : 1));
    }
    if (values_ == nullptr) throw std::bad_alloc();
#ifdef MADV_POPULATE_WRITE
    if (bytes >= 16 * kPage) {
      const uintptr_t begin = reinterpret_cast<uintptr_t>(values_);
      const uintptr_t first = (begin + kPage - 1) & ~(kPage - 1);
      const uintptr_t last = (begin + bytes) & ~(kPage - 1);
      // Kernels without it refuse the advice and the writes fault pages in.
      if (last > first)
        madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
    }
#endif
  }
  ~BlockBuffer() { free(values_); }
  BlockBuffer(const BlockBuffer&) = delete;
  BlockBuffer& operator=(const BlockBuffer&) = delete;

  Out* get() const { return values_; }
  Out& operator[](int64_t i) const { return values_[i]; }

 private:
  Out* values_;
};

template <typename Out>
void appendTyped(FILE* paramFile, const char* layerName, const caffe::BlobProto* blob,
                 const BlockSpec& spec) {
  const int64_t count = spec.expectedCount;
  BlockBuffer<Out> buffer(count);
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
