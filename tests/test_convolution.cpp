// "Convolution" and "Deconvolution": output shapes, multiply-accumulate
// counts, parameter words, the weight and bias blocks of the ZARN model file,
// and the descriptions that are refused.

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "caffe.pb.h"
#include "records.h"
#include "test_support.h"
#include "translators.h"

namespace {

using testing_support::addTrainedLayer;
using testing_support::convert;
using testing_support::recordWord;

// Selects which of the two translators a case drives; typeString gives the matching Caffe layer
// type text that the descriptions embed.
enum class Kind { Convolution, Deconvolution };

const char* typeString(Kind kind) {
  return kind == Kind::Convolution ? "Convolution" : "Deconvolution";
}

using Dims = std::array<int32_t, 4>;

// Pairs a copy of the translated layer's table entry with the number of bytes the translator wrote
// to the model file.
struct Translated {
  ImportLayer slot;
  size_t modelBytes;
};

// Translates one layer in-process, reading a data layer of the given shape,
// with an empty trained model.
Translated translateOne(Kind kind, const Dims& in, const std::string& convParam) {
  // The description holds one layer named "c" reading "data", and always includes
  // quantization_param with fl_layer_in, because descriptions without fl_layer_in are refused (see
  // the refusal test).
  caffe::NetParameter net;
  const std::string text = std::string("layer { name: \"c\" type: \"") + typeString(kind) +
                           "\" bottom: \"data\" top: \"out\" convolution_param { " + convParam +
                           " } quantization_param { fl_layer_in: 0 } }";
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &net)) << text;
  // Entry 0 stands in as the already-imported data layer whose single output "data" carries the
  // requested shape; entry 1 gets only the name "c", so every other field of it is what the
  // translator fills in.
  std::vector<ImportLayer> table(2);
  table[0].layerType = ZARN_DataLayer;
  table[0].inputCount = -1;
  table[0].outputCount = 1;
  strcpy(table[0].outputNames[0], "data");
  table[0].outputs[0].dataId = 0;
  table[0].outputs[0].dimCount = 4;
  std::copy(in.begin(), in.end(), table[0].outputs[0].dims);
  strcpy(table[1].name, "c");

  FILE* model = tmpfile();
  EXPECT_NE(model, nullptr);
  // With an empty trained model no layer is found by name, so the translator writes pseudo-random
  // blocks; only their total size matters to this helper.
  const caffe::NetParameter noTrainedValues;
  if (kind == Kind::Convolution)
    translateConvolution(table.data(), model, 0, 1, 1, net, noTrainedValues);
  else
    translateDeconvolution(table.data(), model, 0, 1, 1, net, noTrainedValues);
  // Flushing before ftell makes the position equal to every byte written, since the temporary file
  // starts empty at offset 0.
  fflush(model);
  const long size = ftell(model);
  fclose(model);
  // The slot is copied out by value before the table vector goes away.
  return {table[1], static_cast<size_t>(size)};
}

// One row of the shape table: the expected output dims, weight count and multiply-accumulate
// count, and the parameter words the translator should store.
struct ShapeCase {
  Kind kind;
  Dims in;
  const char* convParam;
  Dims out;
  int64_t weights;
  int64_t macs;
  int32_t kernel, stride, dilation, pad, groups;
};

TEST(Convolution, OutputShapeWeightCountAndMacCount) {
  constexpr Kind kConv = Kind::Convolution;
  constexpr Kind kDeconv = Kind::Deconvolution;
  // Worked rows: (224 + 2 x 3 - 7) / 2 + 1 = 112 per side, with 64 x 3 x 7 x 7 = 9408 weights;
  // dilation 2 makes a 3-tap kernel span 2 x (3 - 1) + 1 = 5, so 56 + 4 - 5 + 1 = 56;
  // deconvolution grows the extent, (10 - 1) x 2 - 2 x 1 + 4 = 20, and with dilation 2, (5 - 1) +
  // 5 = 9 and (7 - 1) + 5 = 11. Deconvolution MAC counts multiply input extent, kernel area and
  // outputs.
  const ShapeCase cases[] = {
      {kConv, {1, 3, 224, 224}, "num_output: 64 kernel_size: 7 stride: 2 pad: 3",
       {1, 64, 112, 112}, 9408, 1LL * 64 * 112 * 112 * 7 * 7 * 3, 7, 2, 1, 3, 1},
      {kConv, {1, 3, 224, 224}, "num_output: 8 kernel_size: 3", {1, 8, 222, 222}, 216,
       8LL * 222 * 222 * 27, 3, 1, 1, 0, 1},
      {kConv, {1, 4, 56, 56}, "num_output: 2 kernel_size: 3 dilation: 2 pad: 2", {1, 2, 56, 56},
       72, 2LL * 56 * 56 * 9 * 4, 3, 1, 2, 2, 1},
      // Only the first value of a repeated setting counts.
      {kConv, {1, 1, 9, 9}, "num_output: 1 kernel_size: 3 kernel_size: 5 stride: 2 stride: 3",
       {1, 1, 4, 4}, 9, 16 * 9, 3, 2, 1, 0, 1},
      // (2 - 5) / 2 truncates to -1, so the height is 0, not -1.
      {kConv, {1, 1, 2, 9}, "num_output: 1 kernel_size: 5 stride: 2", {1, 1, 0, 3}, 25, 0, 5, 2,
       1, 0, 1},
      // Height and width each follow their own input extent.
      {kConv, {1, 2, 7, 10}, "num_output: 3 kernel_size: 3 stride: 2 pad: 1", {1, 3, 4, 5}, 54,
       3LL * 4 * 5 * 9 * 2, 3, 2, 1, 1, 1},
      {kConv, {1, 32, 56, 56}, "num_output: 32 group: 32 kernel_size: 3 pad: 1",
       {1, 32, 56, 56}, 288, 32LL * 56 * 56 * 9, 3, 1, 1, 1, 32},
      // The group divides the whole product, not one factor: 10 / 3 and 40 / 3.
      {kConv, {1, 5, 2, 2}, "num_output: 2 group: 3 kernel_size: 1", {1, 2, 2, 2}, 3, 13, 1, 1,
       1, 0, 3},
      // A count beyond 32 bits.
      {kConv, {1, 64, 1024, 1024}, "num_output: 64 kernel_size: 1 bias_term: false",
       {1, 64, 1024, 1024}, 4096, 64LL * 64 * 1024 * 1024, 1, 1, 1, 0, 1},
      {kDeconv, {1, 3, 10, 10}, "num_output: 5 kernel_size: 4 stride: 2 pad: 1", {1, 5, 20, 20},
       240, 3LL * 10 * 10 * 16 * 5, 4, 2, 1, 1, 1},
      {kDeconv, {2, 4, 5, 5}, "num_output: 6 group: 2 kernel_size: 2 stride: 2", {2, 6, 10, 10},
       48, 2LL * 4 * 5 * 5 * 4 * 6 / 2, 2, 2, 1, 0, 2},
      {kDeconv, {1, 1, 5, 7}, "num_output: 1 kernel_size: 3 dilation: 2", {1, 1, 9, 11}, 9,
       5LL * 7 * 9, 3, 1, 2, 0, 1},
  };
  for (const ShapeCase& c : cases) {
    // Each failure is labelled with the layer type and parameter text, since one loop checks every
    // row.
    SCOPED_TRACE(testing::Message() << typeString(c.kind) << " " << c.convParam);
    const Translated t = translateOne(c.kind, c.in, c.convParam);
    const ImportLayer& slot = t.slot;
    // Convolution and deconvolution are stored with different layer type codes.
    EXPECT_EQ(slot.layerType, c.kind == kConv ? ZARN_ConvolutionLayer : ZARN_Deconv2DLayer);
    EXPECT_EQ(slot.outputs[0].dimCount, 4);
    for (int d = 0; d < 4; ++d) EXPECT_EQ(slot.outputs[0].dims[d], c.out[d]) << "dim " << d;
    EXPECT_EQ(slot.macCount, c.macs);
    // Bias presence is read from the parameter text itself, so only rows that spell out
    // "bias_term: false" expect no bias word and no bias bytes.
    const bool hasBias = std::string(c.convParam).find("bias_term: false") == std::string::npos;
    EXPECT_EQ(slot.params[ConvWord::hasBias], hasBias ? 1 : 0);
    // The model holds one byte per weight plus two bytes per output-channel bias; the first row
    // expects 9408 + 2 x 64 bytes.
    EXPECT_EQ(static_cast<int64_t>(t.modelBytes), c.weights + (hasBias ? 2 * c.out[C] : 0));
    // Input channels come from the data shape and output channels from num_output, also for
    // grouped layers.
    EXPECT_EQ(slot.params[ConvWord::inChannels], c.in[C]);
    EXPECT_EQ(slot.params[ConvWord::outChannels], c.out[C]);
    EXPECT_EQ(slot.params[ConvWord::groups], c.groups);
    for (int w : {ConvWord::kernelWidth, ConvWord::kernelHeight})
      EXPECT_EQ(slot.params[w], c.kernel);
    for (int w : {ConvWord::strideX, ConvWord::strideY}) EXPECT_EQ(slot.params[w], c.stride);
    for (int w : {ConvWord::dilationX, ConvWord::dilationY})
      EXPECT_EQ(slot.params[w], c.dilation);
    for (int w : {ConvWord::padX, ConvWord::padY}) EXPECT_EQ(slot.params[w], c.pad);
    // Every word from fusedPooling up to kParamWords must stay zero for a plain convolution or
    // deconvolution.
    for (int w = ConvWord::fusedPooling; w < kParamWords; ++w) EXPECT_EQ(slot.params[w], 0);
  }
}

// A network whose input "data" has the given shape, followed by `layers`.
std::string network(const Dims& in, const std::string& layers) {
  // The four array entries become the four dim values of input_shape in the same order.
  return "input: \"data\"\ninput_shape { dim: " + std::to_string(in[0]) +
         " dim: " + std::to_string(in[1]) + " dim: " + std::to_string(in[2]) +
         " dim: " + std::to_string(in[3]) + " }\n" + layers;
}

// conv1: 2 input channels, 2 outputs, 1 x 1 kernel: 4 weights, 2 biases.
std::string smallLayer(Kind kind, const std::string& extraConv, const std::string& quant) {
  // extraConv is appended inside convolution_param after kernel_size and quant is the whole body
  // of quantization_param, so callers can repeat or leave out fields to see which value is used.
  return std::string("layer { name: \"conv1\" type: \"") + typeString(kind) +
         "\" bottom: \"data\" top: \"conv1\"\n  convolution_param { num_output: 2 "
         "kernel_size: 1 " +
         extraConv + " }\n  quantization_param { " + quant + " } }\n";
}

// Pieces of an expected model file; the random ones take their values from
// the C library's generator in the order the converter draws them.
enum class Block { TrainedWeights, RandomWeights, RoundedBiases, TruncatedBiases, RandomBiases };

// At q 6: 32, -16, 0.5 rounds away to 1, 130 wraps to -126.
const std::vector<float> kWeights = {0.5f, -0.25f, 1.0f / 128, 2.03125f};
const int8_t kWeightBytes[] = {32, -16, 1, -126};
// At q 8: -0.5 gives -1 rounded and 0 truncated; 32896 wraps to -32640.
const std::vector<float> kBiases = {-1.0f / 512, 128.5f};
const int16_t kRoundedBiases[] = {-1, -32640};
const int16_t kTruncatedBiases[] = {0, -32640};

// Appends a 16-bit value low byte first; masking yields the two's-complement bytes, so -1 becomes
// 0xFF 0xFF.
void appendBias(std::string& bytes, int value) {
  bytes += static_cast<char>(value & 0xFF);
  bytes += static_cast<char>((value >> 8) & 0xFF);
}

// srand(1) puts glibc's generator back into its never-seeded state, which is
// where every converter run starts.
std::string expectedModel(const std::vector<Block>& blocks, int weights = 4, int biases = 2) {
  srand(1);
  std::string bytes;
  for (Block b : blocks) {
    switch (b) {
      case Block::TrainedWeights:
        // Trained blocks append fixed bytes and take no draws, so a random block after them starts
        // from the seeded state.
        for (int8_t w : kWeightBytes) bytes += static_cast<char>(w);
        break;
      case Block::RoundedBiases:
        for (int16_t v : kRoundedBiases) appendBias(bytes, v);
        break;
      case Block::TruncatedBiases:
        for (int16_t v : kTruncatedBiases) appendBias(bytes, v);
        break;
      case Block::RandomWeights:
        // Each weight takes two draws: the first gives a 7-bit magnitude, the second's low bit
        // picks the sign; the bytes only match if draws follow the converter's order.
        for (int i = 0; i < weights; ++i) {
          const int a = rand() & 0x7F;
          bytes += static_cast<char>((rand() & 1) ? a : -a);
        }
        break;
      case Block::RandomBiases:
        // Biases take a 15-bit magnitude and then a sign bit, continuing the sequence left by any
        // random weights before them.
        for (int i = 0; i < biases; ++i) {
          const int a = rand() & 0x7FFF;
          appendBias(bytes, (rand() & 1) ? a : -a);
        }
        break;
    }
  }
  return bytes;
}

// Counts matches with overlap allowed, since each search resumes one character after the previous
// hit.
size_t occurrences(const std::string& text, const std::string& word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

// These texts are matched exactly as the converter prints them, trailing space and newline
// included.
constexpr char kRandWeights[] = "Setting RAND Kernel Params for Layer conv1 \n";
constexpr char kRandBiases[] = "Setting RAND BIAS Params for Layer conv1 \n";
constexpr char kBadWeights[] = "Kernel Size not matching!!";
constexpr char kBadBiases[] = "Bias Size not matching!!";

struct BlockCase {
  const char* what;
  Kind kind;
  bool trainedLayer;
  std::vector<std::vector<float>> blobs;
  const char* extraConv;
  std::vector<Block> blocks;
  std::string messages;  // every block message of the run, in order
};

TEST(Convolution, WeightAndBiasBlocksAreTrainedOrPseudoRandomEachOnItsOwn) {
  // When neither block is trained, the weight message comes before the bias message.
  const std::string randBoth = std::string(kRandWeights) + kRandBiases;
  // Three of the four weights the 2 x 2 x 1 x 1 layer needs, so the weight blob is one short.
  const std::vector<float> shortWeights(kWeights.begin(), kWeights.begin() + 3);
  // Each block is judged on its own: a mis-sized weight blob makes only the weights random while
  // trained biases are still used, and with bias_term false no bias block is written even when a
  // bias blob exists.
  const BlockCase cases[] = {
      {"trained", Kind::Convolution, true, {kWeights, kBiases}, "",
       {Block::TrainedWeights, Block::RoundedBiases}, ""},
      {"trained deconvolution truncates biases", Kind::Deconvolution, true, {kWeights, kBiases},
       "", {Block::TrainedWeights, Block::TruncatedBiases}, ""},
      {"no trained layer", Kind::Convolution, false, {}, "",
       {Block::RandomWeights, Block::RandomBiases}, randBoth},
      {"trained layer without blobs", Kind::Convolution, true, {}, "",
       {Block::RandomWeights, Block::RandomBiases}, randBoth},
      {"short weight blob", Kind::Convolution, true, {shortWeights, kBiases}, "",
       {Block::RandomWeights, Block::RoundedBiases}, std::string(kBadWeights) + kRandWeights},
      {"empty weight blob", Kind::Convolution, true, {{}, kBiases}, "",
       {Block::RandomWeights, Block::RoundedBiases}, std::string(kBadWeights) + kRandWeights},
      {"long bias blob", Kind::Convolution, true, {kWeights, {1, 2, 3}}, "",
       {Block::TrainedWeights, Block::RandomBiases}, std::string(kBadBiases) + kRandBiases},
      {"weights only", Kind::Convolution, true, {kWeights}, "",
       {Block::TrainedWeights, Block::RandomBiases}, kRandBiases},
      {"deconvolution with a short bias blob", Kind::Deconvolution, true, {kWeights, {1}}, "",
       {Block::TrainedWeights, Block::RandomBiases}, std::string(kBadBiases) + kRandBiases},
      {"both blobs mis-sized", Kind::Convolution, true, {shortWeights, {1}}, "",
       {Block::RandomWeights, Block::RandomBiases},
       std::string(kBadWeights) + kRandWeights + kBadBiases + kRandBiases},
      {"no bias term, bias blob ignored", Kind::Convolution, true, {kWeights, {1}},
       "bias_term: false", {Block::TrainedWeights}, ""},
      {"no bias term, random weights", Kind::Deconvolution, false, {}, "bias_term: false",
       {Block::RandomWeights}, kRandWeights},
  };
  for (const BlockCase& c : cases) {
    SCOPED_TRACE(c.what);
    caffe::NetParameter trained;
    // A well-formed "other" layer is always present, so a pass shows the lookup goes by the name
    // conv1 rather than taking some other trained layer.
    addTrainedLayer(trained, "other", {kWeights, kBiases});
    if (c.trainedLayer) addTrainedLayer(trained, "conv1", c.blobs);
    // Input 1 x 2 x 3 x 3 through smallLayer gives 2 x 2 x 1 x 1 = 4 weights and 2 biases, the
    // default counts of expectedModel.
    const testing_support::Conversion r =
        convert(network({1, 2, 3, 3}, smallLayer(c.kind, c.extraConv,
                                                 "fl_layer_in: 2 fl_weights: 6")),
                trained);
    ASSERT_EQ(r.run.status, 0) << r.run.out;
    EXPECT_EQ(r.model, expectedModel(c.blocks));
    // An empty expectation skips this substring check, but the counts below still require zero
    // RAND and zero "not matching" lines.
    if (!c.messages.empty()) {
      EXPECT_NE(r.run.out.find(c.messages), std::string::npos) << r.run.out;
    }
    // Comparing counts on both sides keeps an extra block message from passing even when the
    // expected sequence appears.
    EXPECT_EQ(occurrences(r.run.out, "RAND"), occurrences(c.messages, "RAND")) << r.run.out;
    EXPECT_EQ(occurrences(r.run.out, "not matching"), occurrences(c.messages, "not matching"))
        << r.run.out;
  }
}

// The bias shift is fl_weights + fl_layer_in as read; only afterwards does a
// convolution store a negative inFracBits as 0.
TEST(Convolution, FractionBitsWordsAndBiasShift) {
  // Row three repeats fl_layer_in and expects the first value, 3; row four has no fl_weights and
  // expects 16, making the bias shift 16 + 1 = 17. Rows without fl_layer_out expect 16
  // out-fraction bits, and unsigned_layer_out true expects element type 0 where the others expect
  // 1.
  const struct {
    Kind kind;
    const char* quant;
    const char* extraConv;
    int32_t weightsFracBits, inFracBits, outFracBits, hasBias, elementType;
    std::string biasBytes;
  } cases[] = {
      // 1.5 / 1024 at q 10 is 1.5: rounded 2, truncated 1.
      {Kind::Convolution, "fl_layer_in: -2 fl_weights: 12", "", 12, 0, 16, 1, 1,
       std::string("\x02\x00\x02\x00", 4)},
      {Kind::Deconvolution, "fl_layer_in: -2 fl_weights: 12", "", 12, -2, 16, 1, 1,
       std::string("\x01\x00\x01\x00", 4)},
      {Kind::Convolution, "fl_layer_in: 3 fl_layer_in: 9 fl_layer_out: 4 fl_weights: 5 "
                          "unsigned_layer_out: true",
       "bias_term: false", 5, 3, 4, 0, 0, ""},
      {Kind::Deconvolution, "fl_layer_in: 1 unsigned_layer_out: false", "bias_term: true", 16, 1,
       16, 1, 1, std::string("\xc0\x00\xc0\x00", 4)},  // 1.5 / 1024 at q 17: 192
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << typeString(c.kind) << " " << c.quant);
    caffe::NetParameter trained;
    // All-zero weights leave four zero bytes in the model, so rows differ only in the bias bytes.
    addTrainedLayer(trained, "conv1", {{0, 0, 0, 0}, {1.5f / 1024, 1.5f / 1024}});
    const testing_support::Conversion r =
        convert(network({1, 2, 3, 3}, smallLayer(c.kind, c.extraConv, c.quant)), trained);
    ASSERT_EQ(r.run.status, 0) << r.run.out;
    EXPECT_EQ(recordWord(r.network, 1, 64), c.weightsFracBits);
    // The word at offset 68 is expected to be zero for every row.
    EXPECT_EQ(recordWord(r.network, 1, 68), 0);
    EXPECT_EQ(recordWord(r.network, 1, 72), c.inFracBits);
    EXPECT_EQ(recordWord(r.network, 1, 76), c.outFracBits);
    EXPECT_EQ(recordWord(r.network, 1, 84), c.hasBias);
    EXPECT_EQ(recordWord(r.network, 1, 608 + 4), c.elementType);
    // The model is the four zero weight bytes followed by the two bias words, or nothing more when
    // bias_term is false.
    EXPECT_EQ(r.model, std::string(4, '\0') + c.biasBytes);
  }
}

// Fraction-bit counts outside 0..30 scale by exactly 2^q.
TEST(Convolution, ShiftsOutsideTheShiftRangeScaleByPowersOfTwo) {
  caffe::NetParameter trained;
  // The bias shift is fl_weights + fl_layer_in = -1 + 32 = 31, and the weights use q -1; both lie
  // outside 0..30.
  addTrainedLayer(trained, "conv1", {{3.0f, -3.0f, 1.0f, 0.4f}, {0x1p-24f, -0x1p-20f}});
  const testing_support::Conversion r = convert(
      network({1, 2, 3, 3}, smallLayer(Kind::Convolution, "", "fl_layer_in: 32 fl_weights: -1")),
      trained);
  ASSERT_EQ(r.run.status, 0) << r.run.out;
  // Weights at q -1: 1.5, -1.5, 0.5, 0.2; biases at q 31: 2^7 and -2^11.
  std::string expected("\x02\xfe\x01\x00", 4);
  appendBias(expected, 128);
  appendBias(expected, -2048);
  EXPECT_EQ(r.model, expected);
}

// Pseudo-random blocks of consecutive layers continue one sequence, trained
// layers take no draws, and the file is the same on every run.
TEST(Convolution, ModelFileIsTheBlocksInLayerOrderAndRepeatable) {
  // conv1 has no trained entry and conv2 has one; conv3 is an untrained deconvolution from conv2's
  // 2 channels to 3 outputs with a 2 x 2 kernel.
  const std::string layers =
      smallLayer(Kind::Convolution, "", "fl_layer_in: 2 fl_weights: 6") + R"(
layer { name: "conv2" type: "Convolution" bottom: "conv1" top: "conv2"
  convolution_param { num_output: 2 kernel_size: 1 } quantization_param { fl_layer_in: 2 fl_weights: 6 } }
layer { name: "conv3" type: "Deconvolution" bottom: "conv2" top: "conv3"
  convolution_param { num_output: 3 kernel_size: 2 stride: 2 } quantization_param { fl_layer_in: 0 } }
)";
  caffe::NetParameter trained;
  addTrainedLayer(trained, "conv2", {kWeights, kBiases});
  const std::string description = network({1, 2, 3, 3}, layers);
  const testing_support::Conversion first = convert(description, trained);
  // Converting the same description twice checks that each run starts the generator from the same
  // state.
  const testing_support::Conversion second = convert(description, trained);
  ASSERT_EQ(first.run.status, 0) << first.run.out;

  // The expected bytes are rebuilt in layer order from one seeding, mirroring the converter's
  // single sequence across layers.
  srand(1);
  std::string expected;
  auto randomWeights = [&](int n) {
    for (int i = 0; i < n; ++i) {
      const int a = rand() & 0x7F;
      expected += static_cast<char>((rand() & 1) ? a : -a);
    }
  };
  auto randomBiases = [&](int n) {
    for (int i = 0; i < n; ++i) {
      const int a = rand() & 0x7FFF;
      appendBias(expected, (rand() & 1) ? a : -a);
    }
  };
  // conv1 draws first, conv2's trained bytes take no draws, and conv3 continues the same sequence
  // with 3 x 2 x 2 x 2 = 24 weights and 3 biases.
  randomWeights(4);
  randomBiases(2);
  for (int8_t w : kWeightBytes) expected += static_cast<char>(w);
  for (int16_t v : kRoundedBiases) appendBias(expected, v);
  randomWeights(3 * 2 * 2 * 2);
  randomBiases(3);
  EXPECT_EQ(first.model, expected);
  EXPECT_EQ(first.model, second.model);
  // Both the network file and the model file must match byte for byte between runs.
  EXPECT_EQ(first.network, second.network);
}

struct RefusalCase {
  const char* what;
  Dims in;
  const char* layer;
  const char* problemWord;  // the problem the message has to name
};

TEST(Convolution, DescriptionsOutsideTheLimitsAreRefused) {
  // The last row needs 65536 outputs x 1 channel x 256 x 256 = 2^32 weights, one past what 32 bits
  // hold; the others lack top, bottom, kernel_size, quantization or fl_layer_in, or set group or
  // stride to 0.
  const RefusalCase cases[] = {
      {"no top", {1, 1, 4, 4},
       R"(layer { name: "c1" type: "Convolution" bottom: "data"
           convolution_param { num_output: 1 kernel_size: 1 } quantization_param { fl_layer_in: 0 } })",
       "top"},
      {"no bottom", {1, 1, 4, 4},
       R"(layer { name: "c1" type: "Deconvolution" top: "c1"
           convolution_param { num_output: 1 kernel_size: 1 } quantization_param { fl_layer_in: 0 } })",
       "bottom"},
      {"kernel_h and kernel_w only", {1, 1, 4, 4},
       R"(layer { name: "c1" type: "Convolution" bottom: "data" top: "c1"
           convolution_param { num_output: 1 kernel_h: 3 kernel_w: 3 } quantization_param { fl_layer_in: 0 } })",
       "kernel_size"},
      {"deconvolution without kernel_size", {1, 1, 4, 4},
       R"(layer { name: "c1" type: "Deconvolution" bottom: "data" top: "c1"
           convolution_param { num_output: 1 } quantization_param { fl_layer_in: 0 } })",
       "kernel_size"},
      {"no quantization_param", {1, 1, 4, 4},
       R"(layer { name: "c1" type: "Convolution" bottom: "data" top: "c1"
           convolution_param { num_output: 1 kernel_size: 1 } })",
       "fl_layer_in"},
      {"no fl_layer_in", {1, 1, 4, 4},
       R"(layer { name: "c1" type: "Deconvolution" bottom: "data" top: "c1"
           convolution_param { num_output: 1 kernel_size: 1 } quantization_param { fl_weights: 3 } })",
       "fl_layer_in"},
      {"group 0", {1, 1, 4, 4},
       R"(layer { name: "c1" type: "Convolution" bottom: "data" top: "c1"
           convolution_param { num_output: 1 kernel_size: 1 group: 0 } quantization_param { fl_layer_in: 0 } })",
       "group"},
      {"deconvolution group 0", {1, 1, 4, 4},
       R"(layer { name: "c1" type: "Deconvolution" bottom: "data" top: "c1"
           convolution_param { num_output: 1 kernel_size: 1 group: 0 } quantization_param { fl_layer_in: 0 } })",
       "group"},
      {"stride 0", {1, 1, 4, 4},
       R"(layer { name: "c1" type: "Convolution" bottom: "data" top: "c1"
           convolution_param { num_output: 1 kernel_size: 1 stride: 0 } quantization_param { fl_layer_in: 0 } })",
       "stride"},
      {"weight count of 2^32", {1, 1, 256, 256},
       R"(layer { name: "c1" type: "Convolution" bottom: "data" top: "c1"
           convolution_param { num_output: 65536 kernel_size: 256 } quantization_param { fl_layer_in: 0 } })",
       "weight count"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.what);
    const testing_support::Conversion r = convert(network(c.in, c.layer));
    // Every refusal ends the run with status 255.
    EXPECT_EQ(r.run.status, 255) << r.run.out;
    const std::string prefix = "Cannot import layer c1 : ";
    const size_t at = r.run.out.find(prefix);
    ASSERT_NE(at, std::string::npos) << r.run.out;
    // If no newline follows, the count given to substr is very large and the rest of the output is
    // taken.
    const std::string line = r.run.out.substr(at, r.run.out.find('\n', at) - at);
    // The search starts after the prefix, so the prefix text or the layer name cannot supply the
    // problem word.
    EXPECT_NE(line.find(c.problemWord, prefix.size()), std::string::npos) << line;
  }
}

// Stride 0 is refused for convolution, yet a deconvolution with stride 0 converts and yields a 3 x
// 3 output from a 4 x 4 input.
TEST(Convolution, DeconvolutionAcceptsStrideZero) {
  const testing_support::Conversion r = convert(network(
      {1, 1, 4, 4}, R"(layer { name: "d1" type: "Deconvolution" bottom: "data" top: "d1"
        convolution_param { num_output: 1 kernel_size: 3 stride: 0 bias_term: false }
        quantization_param { fl_layer_in: 0 } })"));
  ASSERT_EQ(r.run.status, 0) << r.run.out;
  // (4 - 1) x 0 + 2 + 1.
  EXPECT_EQ(recordWord(r.network, 1, 608 + 20), 3);
  EXPECT_EQ(recordWord(r.network, 1, 608 + 24), 3);
  EXPECT_EQ(recordWord(r.network, 1, 40), 0);
}

TEST(Convolution, MissingInputEndsTheRunBeforeAnyBlock) {
  const testing_support::Conversion r =
      convert(network({1, 2, 3, 3}, smallLayer(Kind::Convolution, "", "fl_layer_in: 0")) + R"(
layer { name: "conv2" type: "Convolution" bottom: "nothere" top: "conv2"
  convolution_param { num_output: 2 kernel_size: 1 } quantization_param { fl_layer_in: 0 } })");
  EXPECT_EQ(r.run.status, 255);
  // The missing-input message must be the very end of the output, so nothing is printed after it.
  const std::string message = "Could not find the requested input Data : nothere !!";
  ASSERT_GE(r.run.out.size(), message.size()) << r.run.out;
  EXPECT_EQ(r.run.out.substr(r.run.out.size() - message.size()), message);
  // 4 + 2 x 2 is conv1's four weight bytes and its two 2-byte biases; conv2 adds no bytes before
  // the run ends.
  EXPECT_EQ(r.model.size(), 4u + 2 * 2) << "only conv1's blocks";
}

}  // namespace
