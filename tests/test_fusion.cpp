// "Pooling", "ReLU" and "LRN": folding into the producing layer, and the
// layers of their own when no fold applies.

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "records.h"
#include "test_support.h"

namespace {

using testing_support::convert;
using testing_support::recordWord;
using testing_support::tableRows;

using Dims = std::array<int32_t, 4>;

// Byte offsets inside an entry of the network file.
constexpr int kLayerType = 148;
// Adding one of the field offsets below to kIn or kOut gives a word of that buffer descriptor; for
// example kOut + kH = 628 is the output height of an entry.
constexpr int kIn = 160;    // inputs[0]
constexpr int kOut = 608;   // outputs[0]
// Each buffer descriptor holds the buffer id, its element type, its dimension count, and then the
// N, C, H and W sizes, in 4-byte steps from offset 0.
constexpr int kId = 0, kElem = 4, kDimCount = 8, kN = 12, kC = 16, kH = 20, kW = 24;

// Declares a single network input named "data" with the four sizes in N, C, H, W order, then
// appends the layer text unchanged, so every case's layers must read "data" or a top declared
// earlier.
std::string network(const Dims& in, const std::string& layers) {
  return "input: \"data\"\ninput_shape { dim: " + std::to_string(in[0]) +
         " dim: " + std::to_string(in[1]) + " dim: " + std::to_string(in[2]) +
         " dim: " + std::to_string(in[3]) + " }\n" + layers;
}

// A 1 x 1 convolution to 4 channels, outFracBits 5.
std::string conv(const std::string& name, const std::string& bottom, const std::string& top,
                 const std::string& type = "Convolution", const std::string& quant = "") {
  // The type argument lets the same text serve as a Deconvolution, and quant is spliced inside
  // quantization_param after fl_layer_out 5, which the convolution cases read back at byte 76 when
  // nothing overrides it.
  return "layer { name: \"" + name + "\" type: \"" + type + "\" bottom: \"" + bottom +
         "\" top: \"" + top +
         "\"\n  convolution_param { num_output: 4 kernel_size: 1 }\n"
         "  quantization_param { fl_layer_in: 0 fl_layer_out: 5 fl_weights: 7 " +
         quant + " } }\n";
}

// The default type is ReLU, and passing "LRN" reuses the builder. An empty quant leaves out
// quantization_param entirely, which the cases treat differently from a block that only lacks
// fl_layer_out.
std::string act(const std::string& name, const std::string& bottom, const std::string& top,
                const std::string& quant = "", const std::string& type = "ReLU") {
  std::string text = "layer { name: \"" + name + "\" type: \"" + type + "\" bottom: \"" +
                     bottom + "\" top: \"" + top + "\"";
  if (!quant.empty()) text += " quantization_param { " + quant + " }";
  return text + " }\n";
}

// Builds a Pooling layer in the same way; the quantization_param block is written only when quant
// is non-empty, so "" gives a pooling with no quantization settings at all.
std::string pool(const std::string& name, const std::string& bottom, const std::string& top,
                 const std::string& poolParam, const std::string& quant = "") {
  std::string text = "layer { name: \"" + name + "\" type: \"Pooling\" bottom: \"" + bottom +
                     "\" top: \"" + top + "\" pooling_param { " + poolParam + " }";
  if (!quant.empty()) text += " quantization_param { " + quant + " }";
  return text + " }\n";
}

// Its top equals its name, and its fl_layer_out 4 is what byte 88 of the element-wise entry keeps
// when a following ReLU does not set quantize_layer_out.
std::string eltwise(const std::string& name, const std::string& a, const std::string& b) {
  return "layer { name: \"" + name + "\" type: \"Eltwise\" bottom: \"" + a + "\" bottom: \"" +
         b + "\" top: \"" + name +
         "\" quantization_param { fl_layer_in: 1 fl_layer_in: 1 fl_layer_out: 4 } }\n";
}

// num_output 10 reappears as the W size of a standalone ReLU's input, and fl_layer_out 6 reappears
// at byte 40 when an unquantized ReLU folds in.
std::string innerProduct(const std::string& name, const std::string& bottom) {
  return "layer { name: \"" + name + "\" type: \"InnerProduct\" bottom: \"" + bottom +
         "\" top: \"" + name +
         "\" inner_product_param { num_output: 10 }"
         " quantization_param { fl_layer_in: 0 fl_layer_out: 6 } }\n";
}

// The name "sp" and the tops "s1" and "s2" are fixed, so a network can hold only one Split built
// this way.
std::string split(const std::string& bottom) {
  return "layer { name: \"sp\" type: \"Split\" bottom: \"" + bottom +
         "\" top: \"s1\" top: \"s2\" }\n";
}

// The multiply-accumulate count printed in the table row of an entry.
long long rowMac(const std::string& out, int entry) {
  // Takes the field between the last two commas of the row; for a row ending ",192,x" the result
  // is 192.
  const std::vector<std::string> rows = tableRows(out);
  // An entry past the end of the table yields -1, so a missing row fails the comparison instead of
  // indexing out of range.
  if (entry >= static_cast<int>(rows.size())) return -1;
  const std::string& row = rows[entry];
  const size_t last = row.rfind(',');
  const size_t before = row.rfind(',', last - 1);
  return std::stoll(row.substr(before + 1, last - before - 1));
}

// One expected 32-bit word, read at a byte offset inside a numbered entry of the network file.
struct Word {
  int entry;
  int offset;
  int32_t value;
};

// A byte range that must read as zero. It is checked in 4-byte steps, so from should be
// word-aligned, and to is exclusive.
struct ZeroBytes {
  int entry;
  int from;  // first byte
  int to;    // one past the last byte
};

// One network description with its expectations: layerCount is compared with the header word, and
// words, zeros and macs are each optional lists.
struct FoldCase {
  const char* what;
  Dims in;
  std::string layers;
  int32_t layerCount;
  std::vector<Word> words;
  std::vector<ZeroBytes> zeros = {};
  std::vector<std::pair<int, long long>> macs = {};  // entry, printed count
};

// ASSERT_EQ returns only from this helper, so a conversion that fails ends this case while the
// caller's loop goes on to the next one.
void checkFold(const FoldCase& c) {
  SCOPED_TRACE(c.what);
  const testing_support::Conversion r = convert(network(c.in, c.layers));
  ASSERT_EQ(r.run.status, 0) << r.run.out;
  // Entry -1, offset 0 is the header word that holds the number of entries; a fold shows up as one
  // entry fewer than an unfolded network.
  EXPECT_EQ(recordWord(r.network, -1, 0), c.layerCount);
  for (const Word& w : c.words)
    EXPECT_EQ(recordWord(r.network, w.entry, w.offset), w.value)
        << "entry " << w.entry << " byte " << w.offset;
  // For example {1, 0, 148} checks the 37 words at bytes 0 through 144 of entry 1.
  for (const ZeroBytes& z : c.zeros)
    for (int b = z.from; b < z.to; b += 4)
      EXPECT_EQ(recordWord(r.network, z.entry, b), 0) << "entry " << z.entry << " byte " << b;
  // The pair's first member is both the table row index and the label printed on a mismatch.
  for (const auto& m : c.macs) EXPECT_EQ(rowMac(r.run.out, m.first), m.second) << m.first;
}

// A small input keeps these conversions quick; 8 x 8 also gives small, easy-to-check
// multiply-accumulate counts.
const Dims kSmall = {1, 3, 8, 8};

TEST(ActivationFusion, FoldsIntoTheProducerOrStandsAlone) {
  // Across these cases, byte 92 of a convolution or element-wise entry and byte 48 of an
  // inner-product entry become 1 when a ReLU folds in. Byte 148 holds the layer code: 1 for a
  // convolution, 2 for a pooling, 3 for a standalone activation, 5 for an element-wise layer, 6
  // for an inner product and 11 for a deconvolution. The first count, 4 * 64 * 3 = 768, is 4
  // output channels times 8 x 8 positions times 3 input channels for a 1 x 1 kernel.
  const FoldCase cases[] = {
      {"in-place ReLU after a convolution",
       kSmall,
       conv("conv1", "data", "conv1") + act("relu1", "conv1", "conv1"),
       3,
       {{1, kLayerType, 1}, {1, 92, 1}, {1, 88, 0}, {1, 76, 5}, {1, kOut + kId, 1},
        {1, kOut + kElem, 1}, {1, kOut + kH, 8}, {2, kIn + kId, 1}},
       {},
       {{1, 4LL * 64 * 3}}},
      {"quantize_layer_out takes the activation's fl_layer_out",
       kSmall,
       conv("conv1", "data", "conv1") +
           act("relu1", "conv1", "conv1", "quantize_layer_out: true fl_layer_out: 9"),
       3,
       {{1, 92, 1}, {1, 76, 9}}},
      {"fl_layer_out alone leaves outFracBits",
       kSmall,
       conv("conv1", "data", "conv1") + act("relu1", "conv1", "conv1", "fl_layer_out: 9"),
       3,
       {{1, 92, 1}, {1, 76, 5}}},
      {"unsigned activation",
       kSmall,
       conv("conv1", "data", "conv1") + act("relu1", "conv1", "conv1", "unsigned_layer_out: true"),
       3,
       {{1, kOut + kElem, 0}}},
      {"the activation's element type replaces the convolution's",
       kSmall,
       conv("conv1", "data", "conv1", "Convolution", "unsigned_layer_out: true") +
           act("relu1", "conv1", "conv1"),
       3,
       {{1, kOut + kElem, 1}}},
      {"LRN folds like a ReLU, after another fold",
       kSmall,
       conv("conv1", "data", "conv1") +
           act("relu1", "conv1", "conv1", "quantize_layer_out: true fl_layer_out: 9") +
           act("norm1", "conv1", "norm1",
               "quantize_layer_out: true fl_layer_out: 3 unsigned_layer_out: true", "LRN") +
           pool("pool1", "norm1", "pool1", "kernel_size: 3 stride: 1"),
       4,
       {{1, 92, 1}, {1, 76, 3}, {1, kOut + kElem, 0}, {2, kLayerType, 2}, {2, kIn + kId, 1}}},
      {"a renamed output is found under the activation's top",
       kSmall,
       conv("conv1", "data", "conv1") + act("relu1", "conv1", "r1") +
           pool("pool1", "r1", "pool1", "kernel_size: 3 stride: 1"),
       4,
       {{1, 92, 1}, {2, kLayerType, 2}, {2, kIn + kId, 1}, {2, kOut + kId, 2}}},
      {"after a deconvolution",
       kSmall,
       conv("deconv1", "data", "deconv1", "Deconvolution") + act("relu1", "deconv1", "deconv1"),
       4,
       {{1, kLayerType, 11}, {2, kLayerType, 3}, {2, kIn + kId, 1}, {2, kOut + kId, 2},
        {2, kOut + kElem, 0}, {2, kOut + kDimCount, 4}, {2, kOut + kN, 1}, {2, kOut + kC, 4},
        {2, kOut + kH, 8}, {2, kOut + kW, 8}},
       {{1, 88, 136}, {2, 0, 148}},
       {{2, 4LL * 8 * 8}}},
      {"after a network input",
       kSmall,
       act("relu1", "data", "data"),
       3,
       {{1, kLayerType, 3}, {1, kIn + kId, 0}, {1, kOut + kId, 1}, {1, kOut + kC, 3}},
       {{1, 0, 148}},
       {{1, 3LL * 8 * 8}}},
      {"a standalone count beyond 32 bits",
       {1, 2048, 1024, 1024},
       act("relu1", "data", "data"),
       3,
       {{1, kLayerType, 3}},
       {},
       {{1, 2048LL * 1024 * 1024}}},
      {"after a standalone pooling",
       kSmall,
       pool("pool1", "data", "pool1", "kernel_size: 3 stride: 1") +
           act("relu1", "pool1", "pool1"),
       4,
       {{2, kLayerType, 3}, {2, kIn + kId, 1}}},
      {"after a Split output",
       kSmall,
       conv("conv1", "data", "conv1") + split("conv1") + act("relu1", "s1", "s1"),
       4,
       {{1, 92, 0}, {2, kLayerType, 3}, {2, kIn + kId, 1}, {2, kOut + kId, 2}}},
      {"in-place ReLU after an element-wise layer, quantized",
       kSmall,
       conv("conv1", "data", "conv1") + conv("conv2", "data", "conv2") +
           eltwise("e1", "conv1", "conv2") +
           act("relu1", "e1", "e1", "quantize_layer_out: true fl_layer_out: 5"),
       5,
       {{3, kLayerType, 5}, {3, 92, 1}, {3, 88, 5}, {3, kOut + kElem, 1}, {1, 92, 0}}},
      {"in-place ReLU after an element-wise layer",
       kSmall,
       conv("conv1", "data", "conv1") + conv("conv2", "data", "conv2") +
           eltwise("e1", "conv1", "conv2") +
           act("relu1", "e1", "e1", "fl_layer_out: 9 unsigned_layer_out: true"),
       5,
       {{3, 92, 1}, {3, 88, 4}, {3, kOut + kElem, 1}}},
      {"ReLU with its own top after an element-wise layer",
       kSmall,
       conv("conv1", "data", "conv1") + conv("conv2", "data", "conv2") +
           eltwise("e1", "conv1", "conv2") + act("relu1", "e1", "r1"),
       6,
       {{3, 92, 0}, {4, kLayerType, 3}, {4, kIn + kId, 3}}},
      {"in-place ReLU after an inner product, quantized",
       kSmall,
       innerProduct("ip1", "data") +
           act("relu1", "ip1", "ip1", "quantize_layer_out: true fl_layer_out: 2"),
       3,
       {{1, kLayerType, 6}, {1, 48, 1}, {1, 40, 2}}},
      {"in-place ReLU after an inner product",
       kSmall,
       innerProduct("ip1", "data") + act("relu1", "ip1", "ip1"),
       3,
       {{1, 48, 1}, {1, 40, 6}}},
      {"ReLU with its own top after an inner product",
       kSmall,
       innerProduct("ip1", "data") + act("relu1", "ip1", "r1"),
       4,
       {{1, 48, 0}, {2, kLayerType, 3}, {2, kIn + kW, 10}}},
      // The producer is not the slot just before: folding there would change
      // conv2, and folding into conv1 would change a buffer read in between.
      {"a convolution's slot stands between",
       kSmall,
       conv("conv1", "data", "conv1") + conv("conv2", "data", "conv2") +
           act("relu1", "conv1", "conv1") +
           pool("pool1", "conv1", "pool1", "kernel_size: 3 stride: 1"),
       6,
       {{1, 92, 0}, {2, 92, 0}, {3, kLayerType, 3}, {3, kIn + kId, 1}, {3, kOut + kId, 3},
        {4, kIn + kId, 3}}},
      {"a layer stands between an element-wise layer and its ReLU",
       kSmall,
       conv("conv1", "data", "conv1") + conv("conv2", "data", "conv2") +
           eltwise("e1", "conv1", "conv2") + conv("conv3", "data", "conv3") +
           act("relu1", "e1", "e1", "quantize_layer_out: true fl_layer_out: 11"),
       7,
       {{3, 92, 0}, {3, 88, 4}, {4, 92, 0}, {4, 76, 5}, {5, kLayerType, 3}, {5, kIn + kId, 3}}},
      {"a layer stands between an inner product and its ReLU",
       kSmall,
       innerProduct("ip1", "data") + conv("conv1", "data", "conv1") +
           act("relu1", "ip1", "ip1"),
       5,
       {{1, 48, 0}, {2, 48, 1}, {2, 92, 0}, {3, kLayerType, 3}, {3, kIn + kId, 1}}},
  };
  // Every case runs through checkFold, so each of them is checked even after an earlier one fails.
  for (const FoldCase& c : cases) checkFold(c);
}

// With 224 x 224 input, a 2 x 2 stride-2 pooling halves each side to 112, which fusedMax then
// expects.
const Dims kLarge = {1, 3, 224, 224};
// 4 output channels times 224 x 224 positions times 3 input channels gives 602112, and the first
// case expects the convolution's row to keep this count after the pooling folds in.
const long long kLargeConvMacs = 4LL * 224 * 224 * 3;

// Lists the words of a convolution entry that holds a folded 2 x 2 stride-2 MAX pooling: the flag
// at byte 88, window and stride 2 at bytes 104 to 116, a 1 at byte 132, the halved output height
// and width, 4 channels, output id 1 and outFracBits 5.
std::vector<Word> fusedMax(int entry, int32_t h, int32_t w) {
  return {{entry, 88, 1},    {entry, 96, 0},    {entry, 100, 0},       {entry, 104, 2},
          {entry, 108, 2},   {entry, 112, 2},   {entry, 116, 2},       {entry, 120, 0},
          {entry, 124, 0},   {entry, 128, 0},   {entry, 132, 1},       {entry, kOut + kH, h},
          {entry, kOut + kW, w}, {entry, kOut + kC, 4}, {entry, kOut + kId, 1},
          {entry, 76, 5}};
}

// Takes a by value, so each caller's list such as fusedMax's result is copied before b's words are
// appended.
std::vector<Word> plus(std::vector<Word> a, const std::vector<Word>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(PoolingFusion, TwoByTwoStrideTwoFoldsIntoTheConvolutionJustBefore) {
  const std::string conv1 = conv("conv1", "data", "conv1");
  // Byte 100 holds the pooling method: 0 for MAX, 1 for AVE and 2 for STOCHASTIC. Byte 132 holds 7
  // when an AVE pooling gives fl_layer_out 7, and 16 when it has no quantization_param. Odd sizes
  // truncate when halved, so 225 gives 112 and 101 gives 50. Folding happens only when the pooling
  // reads the output of the convolution in the slot just before it.
  const FoldCase cases[] = {
      {"MAX", kLarge, conv1 + pool("pool1", "conv1", "pool1", "kernel_size: 2 stride: 2"), 3,
       plus(fusedMax(1, 112, 112), {{1, 92, 0}, {2, kIn + kId, 1}, {2, kIn + kH, 112}}),
       {{1, 136, 148}},
       {{1, kLargeConvMacs}}},
      {"AVE with fl_layer_out", kLarge,
       conv1 + pool("pool1", "conv1", "pool1", "pool: AVE kernel_size: 2 stride: 2",
                    "fl_layer_out: 7"),
       3, {{1, 88, 1}, {1, 100, 1}, {1, 132, 7}, {1, 128, 0}}},
      {"AVE without quantization_param over an unsigned convolution", kLarge,
       conv("conv1", "data", "conv1", "Convolution", "unsigned_layer_out: true") +
           pool("pool1", "conv1", "pool1", "pool: AVE kernel_size: 2 stride: 2"),
       3, {{1, 100, 1}, {1, 132, 16}, {1, kOut + kElem, 1}}},
      {"unsigned pooling", kLarge,
       conv1 + pool("pool1", "conv1", "pool1", "kernel_size: 2 stride: 2",
                    "unsigned_layer_out: true"),
       3, {{1, 88, 1}, {1, kOut + kElem, 0}}},
      {"odd height and width truncate", {1, 3, 225, 101},
       conv1 + pool("pool1", "conv1", "pool1", "kernel_size: 2 stride: 2"), 3,
       fusedMax(1, 112, 50)},
      {"pad does not decide and is not fused", kLarge,
       conv1 + pool("pool1", "conv1", "pool1", "kernel_size: 2 stride: 2 pad: 1"), 3,
       fusedMax(1, 112, 112)},
      {"global_pooling does not decide", kLarge,
       conv1 + pool("pool1", "conv1", "pool1", "global_pooling: true kernel_size: 2 stride: 2"),
       3, fusedMax(1, 112, 112)},
      {"STOCHASTIC", kLarge,
       conv1 + pool("pool1", "conv1", "pool1", "pool: STOCHASTIC kernel_size: 2 stride: 2"), 3,
       {{1, 88, 1}, {1, 100, 2}, {1, 132, 1}}},
      {"ReLU then pooling", kLarge,
       conv1 + act("relu1", "conv1", "conv1") +
           pool("pool1", "conv1", "pool1", "kernel_size: 2 stride: 2"),
       3, plus(fusedMax(1, 112, 112), {{1, 92, 1}})},
      {"pooling then ReLU on its output", kLarge,
       conv1 + pool("pool1", "conv1", "pool1", "kernel_size: 2 stride: 2") +
           act("relu1", "pool1", "pool1"),
       3, plus(fusedMax(1, 112, 112), {{1, 92, 1}})},
      {"pooling of a renamed activation output", kLarge,
       conv1 + act("relu1", "conv1", "r1") + pool("pool1", "r1", "pool1", "kernel_size: 2 stride: 2") +
           pool("pool2", "pool1", "pool2", "kernel_size: 3 stride: 1"),
       4, plus(fusedMax(1, 112, 112), {{1, 92, 1}, {2, kIn + kId, 1}})},
      // A convolution holds a single fused pooling block.
      {"a second pooling stands alone", kLarge,
       conv1 + pool("pool1", "conv1", "pool1", "kernel_size: 2 stride: 2") +
           pool("pool2", "pool1", "pool2", "kernel_size: 2 stride: 2"),
       4,
       plus(fusedMax(1, 112, 112),
            {{2, kLayerType, 2}, {2, kIn + kId, 1}, {2, kIn + kH, 112}, {2, kOut + kH, 56},
             {2, kOut + kId, 2}, {2, 8, 2}, {2, 16, 2}})},
      {"after a deconvolution", kLarge,
       conv("deconv1", "data", "deconv1", "Deconvolution") +
           pool("pool1", "deconv1", "pool1", "kernel_size: 2 stride: 2"),
       4, {{2, kLayerType, 2}, {2, kOut + kH, 112}}, {{1, 88, 136}}},
      {"after a network input", {1, 3, 112, 112},
       pool("pool1", "data", "pool1", "kernel_size: 2 stride: 2"), 3,
       {{1, kLayerType, 2}, {1, kOut + kH, 56}, {1, kOut + kW, 56}}},
      {"after a Split output", kLarge,
       conv1 + split("conv1") + pool("pool1", "s1", "pool1", "kernel_size: 2 stride: 2"), 4,
       {{1, 88, 0}, {2, kLayerType, 2}, {2, kIn + kId, 1}}},
      {"a convolution's slot stands between", kLarge,
       conv1 + conv("conv2", "data", "conv2") +
           pool("pool1", "conv1", "pool1", "kernel_size: 2 stride: 2"),
       5,
       {{1, 88, 0}, {2, 88, 0}, {1, kOut + kH, 224}, {2, kOut + kH, 224}, {3, kLayerType, 2},
        {3, kIn + kId, 1}, {3, kOut + kH, 112}}},
      // kernel_h and kernel_w leave kernel_size at 0: never a fold.
      {"kernel_h and kernel_w only", kSmall,
       conv1 + pool("pool1", "conv1", "pool1", "kernel_h: 2 kernel_w: 2 stride: 2"), 4,
       {{1, 88, 0}, {1, kOut + kH, 8}, {2, kLayerType, 2}, {2, 8, 0}, {2, 12, 0}, {2, 16, 2},
        {2, 24, 0}, {2, kOut + kH, 5}},
       {},
       {{2, 0}}},
  };
  // These cases share checkFold with the activation test, so a pooling fold is judged by the same
  // header count, words and rows.
  for (const FoldCase& c : cases) checkFold(c);
}

// The nine words sit at bytes 4 to 36 of the entry, and elementType is checked in the output
// descriptor.
struct StandaloneCase {
  const char* poolParam;
  const char* quant;
  Dims in;
  std::array<int32_t, 9> words;  // method, kernel W/H, stride X/Y, pad X/Y, in/out frac bits
  Dims out;
  long long macs;
  int32_t elementType;
};

TEST(Pooling, StandaloneWindowPaddingShapeAndFractionBits) {
  // The output side follows floor((in + 2 * pad - kernel) / stride) + 1: 112 with pad 1, kernel 3
  // and stride 2 gives 111 / 2 = 55, plus 1 is 56; 9 with pad 2, kernel 3 and stride 3 gives 10 /
  // 3 = 3, plus 1 is 4. When the stride is below the kernel, the recorded pad is 1 for kernel 3
  // and 2 for kernel 5, whatever pad was given. The count is output elements times kernel area,
  // for example 4 * 56 * 56 * 9. AVE takes the first fl_layer_in (3), while STOCHASTIC and MAX
  // record 1 and 1.
  const StandaloneCase cases[] = {
      {"kernel_size: 3 stride: 2", "", {1, 4, 112, 112}, {0, 3, 3, 2, 2, 1, 1, 1, 1},
       {1, 4, 56, 56}, 4LL * 56 * 56 * 9, 1},
      {"kernel_size: 3 stride: 2", "", {1, 1, 7, 8}, {0, 3, 3, 2, 2, 1, 1, 1, 1}, {1, 1, 4, 4},
       16 * 9, 1},
      {"kernel_size: 3 stride: 1", "", {1, 2, 10, 12}, {0, 3, 3, 1, 1, 1, 1, 1, 1},
       {1, 2, 10, 12}, 2LL * 10 * 12 * 9, 1},
      {"kernel_size: 3 stride: 1", "", {1, 512, 1024, 1024}, {0, 3, 3, 1, 1, 1, 1, 1, 1},
       {1, 512, 1024, 1024}, 512LL * 1024 * 1024 * 9, 1},  // beyond 32 bits
      {"kernel_size: 5 stride: 1 pad: 7", "", {1, 1, 9, 9}, {0, 5, 5, 1, 1, 2, 2, 1, 1},
       {1, 1, 9, 9}, 81 * 25, 1},
      // A stride of at least the kernel keeps the given pad.
      {"kernel_size: 3 stride: 3", "", {1, 1, 9, 9}, {0, 3, 3, 3, 3, 0, 0, 1, 1}, {1, 1, 3, 3},
       9 * 9, 1},
      {"kernel_size: 3 stride: 3 pad: 2", "", {1, 1, 9, 9}, {0, 3, 3, 3, 3, 2, 2, 1, 1},
       {1, 1, 4, 4}, 16 * 9, 1},
      {"kernel_size: 2 stride: 2 pad: 1", "", {1, 1, 112, 112}, {0, 2, 2, 2, 2, 1, 1, 1, 1},
       {1, 1, 57, 57}, 57LL * 57 * 4, 1},
      {"kernel_size: 2 stride: 2", "unsigned_layer_out: true", {2, 3, 112, 112},
       {0, 2, 2, 2, 2, 0, 0, 1, 1}, {2, 3, 56, 56}, 6LL * 56 * 56 * 4, 0},
      {"pool: AVE kernel_size: 3 stride: 2", "fl_layer_in: 3 fl_layer_in: 9 fl_layer_out: 4",
       {1, 1, 5, 5}, {1, 3, 3, 2, 2, 1, 1, 3, 4}, {1, 1, 3, 3}, 81, 1},
      {"pool: STOCHASTIC kernel_size: 3 stride: 2", "fl_layer_in: 3 fl_layer_out: 4",
       {1, 1, 5, 5}, {2, 3, 3, 2, 2, 1, 1, 1, 1}, {1, 1, 3, 3}, 81, 1},
      {"pool: AVE global_pooling: true kernel_size: 3 stride: 2 pad: 1",
       "fl_layer_in: 2 fl_layer_out: 6", {1, 1024, 7, 7}, {1, 0, 0, 0, 0, 0, 0, 2, 6},
       {1, 1, 1, 1024}, 0, 1},
      // A global pooling divides by nothing, so stride 0 is harmless.
      {"global_pooling: true stride: 0", "", {1, 16, 7, 7}, {0, 0, 0, 0, 0, 0, 0, 1, 1},
       {1, 1, 1, 16}, 0, 1},
      {"kernel_h: 3 kernel_w: 3", "", {1, 1, 4, 4}, {0, 0, 0, 1, 1, 0, 0, 1, 1}, {1, 1, 5, 5},
       0, 1},
  };
  // Each case builds a single pooling that reads the network input, so its record is always entry
  // 1.
  for (const StandaloneCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.poolParam << " / " << c.quant);
    const testing_support::Conversion r =
        convert(network(c.in, pool("pool1", "data", "pool1", c.poolParam, c.quant)));
    ASSERT_EQ(r.run.status, 0) << r.run.out;
    // ZARN_PoolingLayer is the code at byte 148, which the fold cases compare with 2.
    EXPECT_EQ(recordWord(r.network, 1, kLayerType), ZARN_PoolingLayer);
    EXPECT_EQ(recordWord(r.network, 1, 0), 0);
    for (int w = 0; w < 9; ++w) EXPECT_EQ(recordWord(r.network, 1, 4 + 4 * w), c.words[w]) << w;
    // A standalone pooling fills only the first ten words, and bytes 40 up to the layer type at
    // 148 must stay zero.
    for (int b = 40; b < 148; b += 4) EXPECT_EQ(recordWord(r.network, 1, b), 0) << b;
    EXPECT_EQ(recordWord(r.network, 1, kOut + kId), 1);
    EXPECT_EQ(recordWord(r.network, 1, kOut + kElem), c.elementType);
    EXPECT_EQ(recordWord(r.network, 1, kOut + kDimCount), 4);
    for (int d = 0; d < 4; ++d)
      EXPECT_EQ(recordWord(r.network, 1, kOut + kN + 4 * d), c.out[d]) << "dim " << d;
    EXPECT_EQ(rowMac(r.run.out, 1), c.macs);
  }
}

// problemWord must appear in the refusal line after the "Cannot import layer" prefix, which shows
// the layer was refused for the intended field.
struct RefusalCase {
  const char* what;
  std::string layers;
  const char* layer;
  const char* problemWord;
};

// Each description breaks one rule: a missing top or bottom, a stride of 0, or an AVE pooling
// without fl_layer_in, and the run must end with status 255.
TEST(Fusion, DescriptionsOutsideTheLimitsAreRefused) {
  const std::string conv1 = conv("conv1", "data", "conv1");
  const RefusalCase cases[] = {
      {"pooling without top", conv1 + R"(layer { name: "p1" type: "Pooling" bottom: "conv1"
         pooling_param { kernel_size: 2 stride: 2 } })", "p1", "top"},
      {"pooling without bottom", conv1 + R"(layer { name: "p1" type: "Pooling" top: "p1"
         pooling_param { kernel_size: 2 stride: 2 } })", "p1", "bottom"},
      {"ReLU without top", conv1 + R"(layer { name: "r1" type: "ReLU" bottom: "conv1" })", "r1",
       "top"},
      {"LRN without bottom", conv1 + R"(layer { name: "r1" type: "LRN" top: "conv1" })", "r1",
       "bottom"},
      {"standalone pooling with stride 0", pool("p1", "data", "p1", "kernel_size: 3 stride: 0"),
       "p1", "stride"},
      {"2 x 2 stride-0 pooling after a convolution",
       conv1 + pool("p1", "conv1", "p1", "kernel_size: 2 stride: 0"), "p1", "stride"},
      {"standalone AVE pooling without fl_layer_in",
       pool("p1", "data", "p1", "pool: AVE kernel_size: 3 stride: 2", "fl_layer_out: 3"), "p1",
       "fl_layer_in"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.what);
    const testing_support::Conversion r = convert(network(kSmall, c.layers));
    EXPECT_EQ(r.run.status, 255) << r.run.out;
    const std::string prefix = std::string("Cannot import layer ") + c.layer + " : ";
    const size_t at = r.run.out.find(prefix);
    ASSERT_NE(at, std::string::npos) << r.run.out;
    // When the line has no newline, find returns npos and substr keeps everything up to the end of
    // the output.
    const std::string line = r.run.out.substr(at, r.run.out.find('\n', at) - at);
    // The search starts after the prefix, so a problem word that happens to appear in the layer
    // name cannot satisfy it.
    EXPECT_NE(line.find(c.problemWord, prefix.size()), std::string::npos) << line;
  }
}

// The missing-input message must be the very end of the output, so nothing may be printed after
// it.
TEST(Fusion, UnknownInputEndsTheRun) {
  const std::string conv1 = conv("conv1", "data", "conv1");
  const struct {
    const char* what;
    std::string layers;
    const char* name;
  } cases[] = {
      {"pooling", pool("p1", "nothere", "p1", "kernel_size: 3 stride: 2"), "nothere"},
      {"ReLU", act("r1", "nothere", "nothere"), "nothere"},
      // The fold renamed conv1's output to r1.
      {"reader of a renamed output",
       conv1 + act("r1", "conv1", "r1") + pool("p1", "conv1", "p1", "kernel_size: 3 stride: 2"),
       "conv1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const testing_support::Conversion r = convert(network(kSmall, c.layers));
    EXPECT_EQ(r.run.status, 255);
    const std::string message = std::string("Could not find the requested input Data : ") +
                                c.name + " !!";
    // substr with a start past the end would throw, so this guard turns output that is too short
    // into a plain failure.
    ASSERT_GE(r.run.out.size(), message.size()) << r.run.out;
    EXPECT_EQ(r.run.out.substr(r.run.out.size() - message.size()), message);
  }
}

}  // namespace
