// Float to fixed-point conversion, narrowing to the stored widths, and the
// pseudo-random fills.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

#include "fixed_point.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The low `bits` bits of v read as two's complement.
int32_t lowBits(int32_t v, int bits) {
  const uint32_t mask = (1u << bits) - 1u;
  const uint32_t u = static_cast<uint32_t>(v) & mask;
  const uint32_t half = 1u << (bits - 1);
  return u >= half ? static_cast<int32_t>(u) - static_cast<int32_t>(2 * half)
                   : static_cast<int32_t>(u);
}

struct ScalarCase {
  float x;
  int32_t q;
  int32_t rounded;
  int32_t truncated;
};

TEST(FixedPoint, ScalarConversionsRoundHalfAwayOrTruncate) {
  const ScalarCase cases[] = {
      {0.5f, 0, 1, 0},
      {-0.5f, 0, -1, 0},
      {2.5f, 0, 3, 2},
      {-2.5f, 0, -3, -2},
      {1.5f, 0, 2, 1},
      {0.4999f, 0, 0, 0},
      {0.0f, 0, 0, 0},
      {-0.0f, 0, 0, 0},
      {0.1f, 12, 410, 409},
      {-0.1f, 12, -410, -409},
      {1.0f, 7, 128, 128},
      {0.75f, 8, 192, 192},
      {-1.0f / 512, 8, -1, 0},  // exactly -0.5 after scaling
      // The half step is added in double precision: in single precision
      // 2^24 - 1 + 0.5 would round up to 2^24 before the truncation.
      {16777215.0f, 0, 16777215, 16777215},
      {2147483520.0f, 0, 2147483520, 2147483520},  // largest float below 2^31
      // NaN, infinities and magnitudes of 2^31 and beyond give INT32_MIN.
      {kNaN, 0, INT32_MIN, INT32_MIN},
      {kNaN, 16, INT32_MIN, INT32_MIN},
      {1e10f, 16, INT32_MIN, INT32_MIN},
      {-1e10f, 16, INT32_MIN, INT32_MIN},
      {kInf, 0, INT32_MIN, INT32_MIN},
      {-kInf, 3, INT32_MIN, INT32_MIN},
      {2147483648.0f, 0, INT32_MIN, INT32_MIN},
      {1.0f, 31, INT32_MIN, INT32_MIN},  // 2^31
      // Counts outside 0..30 scale by exactly 2^q.
      {0.25f, 31, 536870912, 536870912},
      {0x1p-38f * 5, 40, 20, 20},
      {3.0f, -1, 2, 1},
      {-3.0f, -1, -2, -1},
      {5.0f, -2, 1, 1},   // 1.25
      {6.0f, -2, 2, 1},   // 1.5, a half
      {-6.0f, -2, -2, -1},
  };
  for (const ScalarCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "x=" << c.x << " q=" << c.q);
    EXPECT_EQ(toFixedPoint(c.x, c.q), c.rounded);
    EXPECT_EQ(toFixedPointTruncated(c.x, c.q), c.truncated);
  }
}

struct NarrowCase {
  float x;
  int32_t q;
  Conversion conversion;
  int8_t weight;
  int16_t bias;
};

TEST(FixedPoint, NarrowingWrapsAndOutOfRangeStoresZero) {
  const NarrowCase cases[] = {
      {1.0f, 7, Conversion::Rounded, -128, 128},
      {0.75f, 8, Conversion::Rounded, -64, 192},
      {130.0f, 0, Conversion::Rounded, -126, 130},
      {200.0f, 0, Conversion::Truncated, -56, 200},
      {32768.0f, 0, Conversion::Rounded, 0, -32768},
      {-32769.0f, 0, Conversion::Truncated, -1, 32767},
      {127.4f, 0, Conversion::Rounded, 127, 127},
      {-128.0f, 0, Conversion::Rounded, -128, -128},
      {kNaN, 5, Conversion::Rounded, 0, 0},
      {kNaN, 5, Conversion::Truncated, 0, 0},
      {1e10f, 16, Conversion::Rounded, 0, 0},
      {1e10f, 16, Conversion::Truncated, 0, 0},
      {-kInf, 0, Conversion::Rounded, 0, 0},
  };
  for (const NarrowCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "x=" << c.x << " q=" << c.q);
    int8_t weight = 99;
    int16_t bias = 99;
    convertToInt8(&c.x, 1, c.q, c.conversion, &weight);
    convertToInt16(&c.x, 1, c.q, c.conversion, &bias);
    EXPECT_EQ(weight, c.weight);
    EXPECT_EQ(bias, c.bias);
  }
}

// Values spread over many magnitudes so that for every q some scale into the
// stored widths, some wrap and some leave the 32-bit range; exact halves and
// the special values are mixed in.
std::vector<float> mixedValues(std::mt19937& gen, int count) {
  std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
  std::uniform_int_distribution<int> exponent(-34, 36);
  std::uniform_int_distribution<int> kind(0, 9);
  std::uniform_int_distribution<int> small(-300, 300);
  std::vector<float> values(count);
  for (float& v : values) {
    switch (kind(gen)) {
      case 0: v = std::ldexp(static_cast<float>(small(gen)) + 0.5f, -exponent(gen) / 4); break;
      case 1: v = kNaN; break;
      case 2: v = (small(gen) & 1) ? kInf : -0.0f; break;
      default: v = std::ldexp(mantissa(gen), exponent(gen)); break;
    }
  }
  return values;
}

TEST(FixedPoint, ArrayFormsMatchTheScalarFormsValueByValue) {
  std::mt19937 gen(20240611);
  // An odd length so that any blocked loop also runs its remainder.
  const std::vector<float> values = mixedValues(gen, 1037);
  const int n = static_cast<int>(values.size());
  std::vector<int8_t> weights(n);
  std::vector<int16_t> biases(n);
  for (int32_t q = -2; q <= 33; ++q) {
    for (Conversion conversion : {Conversion::Rounded, Conversion::Truncated}) {
      convertToInt8(values.data(), n, q, conversion, weights.data());
      convertToInt16(values.data(), n, q, conversion, biases.data());
      for (int i = 0; i < n; ++i) {
        const int32_t scalar = conversion == Conversion::Rounded
                                   ? toFixedPoint(values[i], q)
                                   : toFixedPointTruncated(values[i], q);
        ASSERT_EQ(weights[i], lowBits(scalar, 8)) << "x=" << values[i] << " q=" << q;
        ASSERT_EQ(biases[i], lowBits(scalar, 16)) << "x=" << values[i] << " q=" << q;
      }
    }
  }
}

// The generator is never seeded by the converter; glibc's srand(1) restores
// that initial state, so the draws taken here are the ones the fills take.
TEST(FixedPoint, RandomFillsTakeMagnitudeThenSignDraws) {
  constexpr int kCount = 500;
  srand(1);
  std::vector<int8_t> weights(kCount);
  std::vector<int16_t> biases(kCount);
  randomWeightFill(weights.data(), kCount);
  randomBiasFill(biases.data(), kCount);
  const int next = rand();

  srand(1);
  for (int i = 0; i < kCount; ++i) {
    const int a = rand() & 0x7F;
    const int b = rand() & 1;
    ASSERT_EQ(weights[i], b == 1 ? a : -a) << "weight " << i;
  }
  for (int i = 0; i < kCount; ++i) {
    const int a = rand() & 0x7FFF;
    const int b = rand() & 1;
    ASSERT_EQ(biases[i], b == 1 ? a : -a) << "bias " << i;
  }
  EXPECT_EQ(rand(), next) << "each value takes exactly two draws";
}

}  // namespace
