// Inner-product and Bias layers: record words, shapes, multiply-accumulate
// counts and the blocks they append to the ZARN model file.

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "test_support.h"

using namespace testing_support;

namespace {

// What the translators print between the input count and the slot count.
std::string layerMessages(const std::string& out) {
  // Returns the text from the line after the one holding "Num Inputs :" up to " Num of Layer
  // Detected", so an empty string means the layer printed nothing. If either marker is absent,
  // find gives npos and the result is "<missing>", which no case expects.
  const std::string from = "Num Inputs :";
  const std::string to = " Num of Layer Detected";
  // start is the newline that ends the "Num Inputs :" line, and the slice begins one past it. If
  // that marker is absent, searching from npos also yields npos.
  const size_t start = out.find('\n', out.find(from));
  const size_t end = out.find(to);
  if (start == std::string::npos || end == std::string::npos || end < start) return "<missing>";
  return out.substr(start + 1, end - start - 1);
}

// The ZARN model file expected from the blocks in order. The converter never
// seeds rand, which behaves as srand(1); the random fills are replayed here.
class ModelBytes {
 public:
  // Every ModelBytes reseeds, so each expectation replays the converter's draws from the start of
  // the sequence. A second ModelBytes in the same test restarts the sequence.
  ModelBytes() { srand(1); }
  // Only the low byte is kept, so 128 becomes -128 and 256 becomes 0, matching the wrap in the
  // converter's 8-bit weights.
  ModelBytes& int8s(const std::vector<int>& values) {
    for (int v : values) bytes.push_back(static_cast<char>(v & 0xFF));
    return *this;
  }
  // Each value is written low byte first in two bytes, e.g. -63 (0xFFC1) gives 0xC1 then 0xFF.
  ModelBytes& int16s(const std::vector<int>& values) {
    for (int v : values) {
      bytes.push_back(static_cast<char>(v & 0xFF));
      bytes.push_back(static_cast<char>((v >> 8) & 0xFF));
    }
    return *this;
  }
  // Each weight takes two draws: a magnitude of 0..127 from the first and a sign from the second,
  // where 1 keeps it positive. The order must match the converter's, or every later value shifts.
  ModelBytes& randomWeights(int count) {
    for (int i = 0; i < count; ++i) {
      const int a = rand() & 0x7F;
      const int b = rand() & 1;
      int8s({b == 1 ? a : -a});
    }
    return *this;
  }
  // Each bias takes two draws like the weights, but with a 15-bit magnitude of 0..32767.
  ModelBytes& randomBiases(int count) {
    for (int i = 0; i < count; ++i) {
      const int a = rand() & 0x7FFF;
      const int b = rand() & 1;
      int16s({b == 1 ? a : -a});
    }
    return *this;
  }
  // Consumes draws that the converter takes without writing random values, so later fills line up.
  ModelBytes& skipDraws(int count) {
    for (int i = 0; i < count; ++i) (void)rand();
    return *this;
  }
  std::string bytes;
};

std::vector<float> filled(int count, float value) { return std::vector<float>(count, value); }

// Builds a description with one input named data of the given shape, followed by the layer text.
std::string net(const std::string& shape, const std::string& layers) {
  return "input: \"data\"\ninput_shape { " + shape + " }\n" + layers;
}

// One run of the converter: params maps record word offsets to their nonzero values, out is the
// layer's output descriptor, mac the count in its table row, messages the text from layerMessages
// and model the expected appended bytes.
struct InnerProductCase {
  const char* what;
  std::string description;
  std::function<caffe::NetParameter()> trained;
  std::map<int, int32_t> params;
  Buf out;
  long long mac;
  std::string messages;
  std::function<std::string()> model;
};

TEST(InnerProduct, RecordWordsShapeCountAndBlocks) {
  // fl_weights 7 scales weights by 128; the biases are scaled by 2^(7 + -2) = 32.
  const std::string quantA = "quantization_param { fl_layer_in: -2 fl_layer_out: 5 fl_weights: 7 }";
  // Parameter offsets used below: 20 the input nodes per output, 24 num_output, 28 fl_weights, 36
  // fl_layer_in, 40 fl_layer_out. Zero words such as fl_layer_in: 0 do not appear in the map.
  const InnerProductCase cases[] = {
      {"trained blocks; biases truncated at q = fl_weights + fl_layer_in",
       net("dim: 1 dim: 1 dim: 1 dim: 4",
           "layer { name: \"fc\" type: \"InnerProduct\" bottom: \"data\" top: \"fc\" "
           "inner_product_param { num_output: 2 } " + quantA + " }"),
       [] {
         caffe::NetParameter m;
         // The first blob holds num_output x inputs = 2 x 4 = 8 weights row after row, and the
         // second one bias per output.
         addTrainedLayer(m, "fc",
                         {{0.5f, -0.5f, 1.0f, 33.0f / 128, -1.0f / 256, 0.99f, 2.0f, -1.0f},
                          {0.1f, -1.99f}});
         return m;
       },
       {{20, 4}, {24, 2}, {28, 7}, {36, -2}, {40, 5}},
       {1, 0, 4, 1, 1, 1, 2},
       8,
       "",
       [] {
         // 0.5 x 2^7 = 64; 1.0 -> 128 wraps to -128; -0.5 rounds away to -1;
         // 2.0 -> 256 keeps its low byte 0. Biases at 2^5: 3.2 -> 3, -63.68 -> -63.
         return ModelBytes().int8s({64, -64, -128, 33, -1, 127, 0, -128}).int16s({3, -63}).bytes;
       }},
      {"default fl_weights 16 and no bias term: trained bias blob ignored",
       net("dim: 1 dim: 1 dim: 1 dim: 3",
           "layer { name: \"fc\" type: \"InnerProduct\" bottom: \"data\" top: \"fc\" "
           "inner_product_param { num_output: 1 bias_term: false } "
           "quantization_param { fl_layer_in: 0 } }"),
       [] {
         caffe::NetParameter m;
         // With fl_weights at 16, -0.05 gives -3277, whose low byte is 51, and 0.001 x 65536 =
         // 65.536 rounds to 66. No bias bytes follow, because bias_term is false.
         addTrainedLayer(m, "fc", {{0.05f, -0.05f, 0.001f}, {1.0f}});
         return m;
       },
       {{20, 3}, {24, 1}, {28, 16}, {40, 16}},
       {1, 0, 4, 1, 1, 1, 1},
       3,
       "",
       // 0.05 x 2^16 = 3277 (0x0CCD), whose low byte is -51.
       [] { return ModelBytes().int8s({-51, 51, 66}).bytes; }},
      {"C x H x W input: the nodes are W alone, so the trained blob mismatches",
       net("dim: 1 dim: 2 dim: 3 dim: 4",
           "layer { name: \"fc\" type: \"InnerProduct\" bottom: \"data\" top: \"fc\" "
           "inner_product_param { num_output: 5 } "
           "quantization_param { fl_layer_in: 0 fl_weights: 0 } }"),
       [] {
         caffe::NetParameter m;
         // The blob has 5 x 2 x 3 x 4 = 120 weights but the converter expects 5 outputs x 4 nodes
         // = 20, so it draws 20 random weights. The five biases still match and, with 0 fraction
         // bits, go in as 1..5.
         addTrainedLayer(m, "fc", {filled(5 * 2 * 3 * 4, 1.0f), {1, 2, 3, 4, 5}});
         return m;
       },
       {{20, 4}, {24, 5}, {40, 16}},
       {1, 0, 4, 1, 1, 1, 5},
       1LL * 1 * 1 * 5 * 1 * 2 * 3 * 4,
       "Kernel Size not matching!!Setting RAND Kernel Params for Layer fc \n",
       [] { return ModelBytes().randomWeights(20).int16s({1, 2, 3, 4, 5}).bytes; }},
      {"batch size enters the count twice; no trained layer",
       net("dim: 2 dim: 1 dim: 1 dim: 100",
           "layer { name: \"fc\" type: \"InnerProduct\" bottom: \"data\" top: \"fc\" "
           "inner_product_param { num_output: 10 } quantization_param { fl_layer_in: 1 } }"),
       [] { return caffe::NetParameter(); },
       {{20, 100}, {24, 10}, {28, 16}, {36, 1}, {40, 16}},
       {1, 0, 4, 2, 1, 1, 10},
       4000,
       "Setting RAND Kernel Params for Layer fc \nSetting RAND BIAS Params for Layer fc \n",
       [] { return ModelBytes().randomWeights(1000).randomBiases(10).bytes; }},
      {"weight blob alone: trained weights, random biases",
       net("dim: 1 dim: 1 dim: 1 dim: 2",
           "layer { name: \"fc\" type: \"InnerProduct\" bottom: \"data\" top: \"fc\" "
           "inner_product_param { num_output: 2 } " + quantA + " }"),
       [] {
         caffe::NetParameter m;
         // With only a weight blob, 0.25 x 128 = 32 and 0.5 x 128 = 64 are stored. The trained
         // weights take no draws, so the two random biases start at the first draw.
         addTrainedLayer(m, "fc", {{0.25f, -0.25f, 0.5f, 0}});
         return m;
       },
       {{20, 2}, {24, 2}, {28, 7}, {36, -2}, {40, 5}},
       {1, 0, 4, 1, 1, 1, 2},
       4,
       "Setting RAND BIAS Params for Layer fc \n",
       [] { return ModelBytes().int8s({32, -32, 64, 0}).randomBiases(2).bytes; }},
      {"bias blob one value short",
       net("dim: 1 dim: 1 dim: 1 dim: 2",
           "layer { name: \"fc\" type: \"InnerProduct\" bottom: \"data\" top: \"fc\" "
           "inner_product_param { num_output: 2 } " + quantA + " }"),
       [] {
         caffe::NetParameter m;
         // One bias for two outputs counts as a mismatch: the trained weights are kept and both
         // biases come from rand, as in the case before.
         addTrainedLayer(m, "fc", {{0.25f, -0.25f, 0.5f, 0}, {0.5f}});
         return m;
       },
       {{20, 2}, {24, 2}, {28, 7}, {36, -2}, {40, 5}},
       {1, 0, 4, 1, 1, 1, 2},
       4,
       "Bias Size not matching!!Setting RAND BIAS Params for Layer fc \n",
       [] { return ModelBytes().int8s({32, -32, 64, 0}).randomBiases(2).bytes; }},
      {"no inner_product_param: zero outputs, nothing appended",
       net("dim: 1 dim: 1 dim: 1 dim: 2",
           "layer { name: \"fc\" type: \"InnerProduct\" bottom: \"data\" top: \"fc\" "
           "quantization_param { fl_layer_in: 0 } }"),
       [] { return caffe::NetParameter(); },
       {{20, 2}, {28, 16}, {40, 16}},
       {1, 0, 4, 1, 1, 1, 0},
       0,
       "Setting RAND Kernel Params for Layer fc \nSetting RAND BIAS Params for Layer fc \n",
       [] { return std::string(); }},
  };
  // The count in the table row is N x N x inputs x outputs, e.g. 2 x 2 x 100 x 10 = 4000 in the
  // batch case and 1 x 1 x 4 x 2 = 8 in the first case.
  for (const InnerProductCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Conversion r = convert(c.description, c.trained());
    // A status other than 0 means the converter refused the description; the output is printed to
    // show why.
    ASSERT_EQ(r.run.status, 0) << r.run.out;
    // Word 148 holds the layer type code. Entry 0 is the input data layer, so the inner product is
    // entry 1.
    EXPECT_EQ(recordWord(r.network, 1, 148), 6);
    EXPECT_EQ(paramWords(r.network, 1), c.params);
    // The layer reads the descriptor that entry 0 writes at word 608, which is that entry's
    // output.
    EXPECT_EQ(inBuf(r.network, 1), bufAt(r.network, 0, 608));
    EXPECT_EQ(outBuf(r.network, 1), c.out);
    // One row for the input and one for the inner product.
    ASSERT_EQ(tableRows(r.run.out).size(), 2u);
    EXPECT_EQ(rowMac(tableRows(r.run.out)[1]), c.mac);
    EXPECT_EQ(layerMessages(r.run.out), c.messages);
    // The whole appended model is compared, so the count and order of random draws must match
    // exactly.
    EXPECT_EQ(r.model, c.model());
  }
}

TEST(InnerProduct, FoldedInPlaceReluSetsItsFlag) {
  const Conversion r = convert(net("dim: 1 dim: 1 dim: 1 dim: 2",
                                   "layer { name: \"fc\" type: \"InnerProduct\" bottom: \"data\" "
                                   "top: \"fc\" inner_product_param { num_output: 1 } "
                                   "quantization_param { fl_layer_in: 0 fl_layer_out: 5 } }\n"
                                   "layer { name: \"r\" type: \"ReLU\" bottom: \"fc\" top: \"fc\" }"));
  ASSERT_EQ(r.run.status, 0) << r.run.out;
  EXPECT_EQ(recordWord(r.network, -1, 0), 3);  // input, inner product, output data layer
  // The in-place ReLU adds no entry of its own. It sets word 48 of the inner product to 1, and
  // fl_layer_out 5 stays at word 40.
  EXPECT_EQ(recordWord(r.network, 1, 48), 1);
  EXPECT_EQ(recordWord(r.network, 1, 40), 5);
  EXPECT_EQ(outBuf(r.network, 1)[1], 0);
}

struct BiasCase {
  const char* what;
  std::function<caffe::NetParameter()> trained;
  std::string messages;
  std::function<std::string()> model;
};

TEST(BiasLayer, SignedOutputOfBatchOneAndItsBiases) {
  // The description's quantization_param is not read: biases keep 0 fraction bits.
  const std::string description =
      net("dim: 4 dim: 64 dim: 32 dim: 32",
          "layer { name: \"b\" type: \"Bias\" bottom: \"data\" top: \"b\" "
          "quantization_param { fl_layer_in: 3 fl_weights: 5 } }");
  // The fill writes 64 biases of -128, each as the bytes 0x80 then 0xFF, low byte first. It takes
  // no draws of its own, so a fresh ModelBytes is enough.
  auto constantFill = [] {
    ModelBytes m;
    for (int i = 0; i < 64; ++i) m.bytes += std::string("\x80\xFF", 2);
    return m.bytes;
  };
  const BiasCase cases[] = {
      {"trained biases truncated toward zero",
       [] {
         // With 0 fraction bits, 2.75 gives 2, -2.75 gives -2 and 0.999 gives 0. 40000 keeps its
         // low 16 bits, which read as 40000 - 65536 = -25536.
         std::vector<float> biases(64, 0.0f);
         biases[0] = 2.75f;
         biases[1] = -2.75f;
         biases[2] = 0.999f;
         biases[3] = 40000.0f;  // wraps in 16 bits
         caffe::NetParameter m;
         addTrainedLayer(m, "b", {biases});
         return m;
       },
       "",
       [] {
         std::vector<int> v(64, 0);
         v[0] = 2;
         v[1] = -2;
         v[3] = 40000 - 65536;
         return ModelBytes().int16s(v).bytes;
       }},
      {"no trained layer: -128 for every bias",
       [] { return caffe::NetParameter(); },
       "Setting RAND BIAS Params for Layer b \n",
       constantFill},
      {"blob of the wrong size: -128 for every bias",
       [] {
         caffe::NetParameter m;
         // 63 values for 64 channels count as a mismatch.
         addTrainedLayer(m, "b", {filled(63, 1.0f)});
         return m;
       },
       "Bias Size not matching!!Setting RAND BIAS Params for Layer b \n",
       constantFill},
  };
  for (const BiasCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Conversion r = convert(description, c.trained());
    ASSERT_EQ(r.run.status, 0) << r.run.out;
    // The Bias layer's type code is 9.
    EXPECT_EQ(recordWord(r.network, 1, 148), 9);
    // The only nonzero parameter word is the channel count, 64.
    EXPECT_EQ(paramWords(r.network, 1), (std::map<int, int32_t>{{8, 64}}));
    // The input keeps its batch of 4, while the output descriptor below has a batch of 1.
    EXPECT_EQ(inBuf(r.network, 1), (Buf{0, 0, 4, 4, 64, 32, 32}));
    EXPECT_EQ(outBuf(r.network, 1), (Buf{1, 1, 4, 1, 64, 32, 32}));
    ASSERT_EQ(tableRows(r.run.out).size(), 2u);
    // 4 x 64 x 32 x 32 = 262144: the count takes the input's batch of 4, not the output's 1.
    EXPECT_EQ(rowMac(tableRows(r.run.out)[1]), 262144);
    EXPECT_EQ(layerMessages(r.run.out), c.messages);
    EXPECT_EQ(r.model, c.model());
  }
}

TEST(BiasLayer, ConstantFillTakesOneDrawPerValue) {
  // Three biases take three draws, so the inner product after them starts
  // its random fills at the fourth draw of the sequence.
  const Conversion r = convert(net("dim: 1 dim: 3 dim: 1 dim: 1",
                                   "layer { name: \"b\" type: \"Bias\" bottom: \"data\" top: \"b\" }\n"
                                   "layer { name: \"fc\" type: \"InnerProduct\" bottom: \"b\" "
                                   "top: \"fc\" inner_product_param { num_output: 3 } "
                                   "quantization_param { fl_layer_in: 0 } }"));
  ASSERT_EQ(r.run.status, 0) << r.run.out;
  // The first six bytes are the three constant biases. The converter then takes three draws that
  // write nothing before the inner product's fills.
  ModelBytes expected;
  for (int i = 0; i < 3; ++i) expected.bytes += std::string("\x80\xFF", 2);
  // Three outputs x one node (W is 1) give 3 weights, followed by 3 biases, each taking two draws.
  expected.skipDraws(3).randomWeights(3).randomBiases(3);
  EXPECT_EQ(r.model, expected.bytes);

  ModelBytes twoDraws;
  twoDraws.skipDraws(6).randomWeights(3).randomBiases(3);
  ModelBytes noDraws;
  noDraws.randomWeights(3).randomBiases(3);
  // substr(6) skips the bias bytes. These two checks rule out a fill that takes two draws per
  // bias, or none.
  EXPECT_NE(r.model.substr(6), twoDraws.bytes);
  EXPECT_NE(r.model.substr(6), noDraws.bytes);
}

// The message starts as given; the detail word shows that the refusal is
// for the intended reason.
struct Refusal {
  const char* what;
  std::string description;
  std::string message;
  std::string detail;
};

TEST(InnerProductAndBias, RefusedDescriptions) {
  const std::string ip = "layer { name: \"fc\" type: \"InnerProduct\" ";
  // num_output 2147483648 does not fit in 32 bits. 65536 nodes x 32768 outputs = 2^31 weights is
  // refused even though each factor fits. "Data" differs from "data" only in case, so no layer
  // produces it.
  const Refusal cases[] = {
      {"inner product without quantization_param",
       net("dim: 1 dim: 1 dim: 1 dim: 4",
           ip + "bottom: \"data\" top: \"fc\" inner_product_param { num_output: 2 } }"),
       "Cannot import layer fc : ", "fl_layer_in"},
      {"inner product without an fl_layer_in value",
       net("dim: 1 dim: 1 dim: 1 dim: 4",
           ip + "bottom: \"data\" top: \"fc\" inner_product_param { num_output: 2 } "
                "quantization_param { fl_weights: 3 } }"),
       "Cannot import layer fc : ", "fl_layer_in"},
      {"num_output of 2^31",
       net("dim: 1 dim: 1 dim: 1 dim: 1",
           ip + "bottom: \"data\" top: \"fc\" inner_product_param { num_output: 2147483648 } "
                "quantization_param { fl_layer_in: 0 } }"),
       "Cannot import layer fc : ", "num_output"},
      {"weight count of 2^31",
       net("dim: 1 dim: 1 dim: 1 dim: 65536",
           ip + "bottom: \"data\" top: \"fc\" inner_product_param { num_output: 32768 } "
                "quantization_param { fl_layer_in: 0 } }"),
       "Cannot import layer fc : ", "weight count"},
      {"inner product without a top",
       net("dim: 1 dim: 1 dim: 1 dim: 4",
           ip + "bottom: \"data\" inner_product_param { num_output: 2 } "
                "quantization_param { fl_layer_in: 0 } }"),
       "Cannot import layer fc : ", "top"},
      {"inner product without a bottom",
       net("dim: 1 dim: 1 dim: 1 dim: 4",
           ip + "top: \"fc\" inner_product_param { num_output: 2 } "
                "quantization_param { fl_layer_in: 0 } }"),
       "Cannot import layer fc : ", "bottom"},
      {"bias layer without a bottom",
       net("dim: 1 dim: 1 dim: 1 dim: 4", "layer { name: \"b\" type: \"Bias\" top: \"b\" }"),
       "Cannot import layer b : ", "bottom"},
      {"bias layer without a top",
       net("dim: 1 dim: 1 dim: 1 dim: 4", "layer { name: \"b\" type: \"Bias\" bottom: \"data\" }"),
       "Cannot import layer b : ", "top"},
      {"bottom that nothing produces",
       net("dim: 1 dim: 1 dim: 1 dim: 4",
           "layer { name: \"b\" type: \"Bias\" bottom: \"Data\" top: \"b\" }"),
       "Could not find the requested input Data : Data !!", ""},
  };
  // expectRefusal checks that the output starts with the message and mentions the detail word.
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    const Conversion r = convert(c.description);
    expectRefusal(r, c.message, c.detail);
  }
}

}  // namespace
