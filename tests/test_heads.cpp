// Softmax and argmax heads, and the shape-keeping Dropout, BatchNorm and
// Scale layers.

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "test_support.h"

using namespace testing_support;

namespace {

// Adds a trained layer of the given name through addTrainedLayer with {} and sets only its
// fl_layer_out. It returns that layer so callers can set more quantization fields.
caffe::LayerParameter* trainedWithFracBits(caffe::NetParameter& model, const std::string& name,
                                           int flLayerOut) {
  caffe::LayerParameter* layer = addTrainedLayer(model, name, {});
  layer->mutable_quantization_param()->set_fl_layer_out(flLayerOut);
  return layer;
}

// A 1 x 10 x 1 x 1 input through a 1 x 1 convolution to 10 channels, with its own fl_layer_out 9.
// The Softmax cases never expect 9, which shows the description's value is not the one used.
const char* const kConvHead =
    "input: \"data\"\ninput_shape { dim: 1 dim: 10 dim: 1 dim: 1 }\n"
    "layer { name: \"conv\" type: \"Convolution\" bottom: \"data\" top: \"conv\" "
    "convolution_param { num_output: 10 kernel_size: 1 } "
    "quantization_param { fl_layer_in: 0 fl_layer_out: 9 } }\n";

TEST(Softmax, FractionBitsComeFromTheTrainedNamesakeOfItsProducer) {
  struct Case {
    const char* what;
    std::function<void(caffe::NetParameter&)> trained;
    int fracBits;
  };
  // With no trained namesake the frac bits are 5, and with a namesake that lacks fl_layer_out they
  // are 16. The first of two namesakes wins (4, not 7), names must match in case, and a trained
  // layer named after the Softmax itself is ignored.
  const Case cases[] = {
      {"no trained layer of the producer's name", [](caffe::NetParameter&) {}, 5},
      {"namesake without quantization_param",
       [](caffe::NetParameter& m) { addTrainedLayer(m, "conv", {}); }, 16},
      {"namesake with fl_layer_out 4",
       [](caffe::NetParameter& m) { trainedWithFracBits(m, "conv", 4); }, 4},
      {"namesake whose quantization_param leaves fl_layer_out unset",
       [](caffe::NetParameter& m) {
         addTrainedLayer(m, "conv", {})->mutable_quantization_param()->set_fl_weights(3);
       },
       16},
      {"only the softmax's own name is trained",
       [](caffe::NetParameter& m) { trainedWithFracBits(m, "prob", 3); }, 5},
      {"two namesakes: the first counts",
       [](caffe::NetParameter& m) {
         trainedWithFracBits(m, "conv", 4);
         trainedWithFracBits(m, "conv", 7);
       },
       4},
      {"names differ in case", [](caffe::NetParameter& m) { trainedWithFracBits(m, "Conv", 4); },
       5},
  };
  const std::string description =
      std::string(kConvHead) +
      "layer { name: \"prob\" type: \"Softmax\" bottom: \"conv\" top: \"prob\" "
      "quantization_param { fl_layer_out: 11 } softmax_param { axis: 2 } }\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    caffe::NetParameter trained;
    c.trained(trained);
    const Conversion r = convert(description, trained);
    ASSERT_EQ(r.run.status, 0) << r.run.out;
    // Code 7 at byte 148 marks a Softmax entry.
    EXPECT_EQ(recordWord(r.network, 2, 148), 7);
    // Exactly two parameter words are expected, at offsets 4 and 8, both holding the chosen frac
    // bits.
    EXPECT_EQ(paramWords(r.network, 2), (std::map<int, int32_t>{{4, c.fracBits}, {8, c.fracBits}}));
    // The signed convolution output gives an output of element type 0.
    EXPECT_EQ(inBuf(r.network, 2), (Buf{1, 1, 4, 1, 10, 1, 1}));
    EXPECT_EQ(outBuf(r.network, 2), (Buf{2, 0, 4, 1, 10, 1, 1}));
    ASSERT_EQ(tableRows(r.run.out).size(), 3u);
    // 10 channels times a 1 x 1 position gives a count of 10.
    EXPECT_EQ(rowMac(tableRows(r.run.out)[2]), 10);
  }
}

TEST(Softmax, NamesakeIsTheLayerThatProducedTheSlot) {
  caffe::NetParameter trained;
  // Each name gets a different value, so the frac bits read back show which trained layer was
  // taken as the producer.
  const std::map<std::string, int> fracBits{{"data", 2},  {"conv", 4}, {"relu", 6}, {"split", 8},
                                            {"sc", 10},   {"bn", 12},  {"sm", 14}};
  for (const auto& [name, bits] : fracBits) trainedWithFracBits(trained, name, bits);
  struct Case {
    const char* what;
    std::string layers;
    int entry;
    int fracBits;
  };
  const std::string sm = "layer { name: \"sm\" type: \"Softmax\" top: \"sm\" bottom: ";
  // A folded ReLU, renamed or not, leaves the convolution as the producer (4), while a Split is
  // its own producer (8). In an in-place BatchNorm and Scale chain, the last writer, sc, counts
  // (10), and the Softmax lands in entry 4. A lower-case type string is still accepted.
  const Case cases[] = {
      {"reads the network input", sm + "\"data\" }", 2, 2},
      {"after an in-place ReLU folded into the convolution",
       "layer { name: \"relu\" type: \"ReLU\" bottom: \"conv\" top: \"conv\" }\n" + sm +
           "\"conv\" }",
       2, 4},
      {"after a folded ReLU that renamed the convolution's output",
       "layer { name: \"relu\" type: \"ReLU\" bottom: \"conv\" top: \"r\" }\n" + sm + "\"r\" }", 2,
       4},
      {"reads a Split output",
       "layer { name: \"split\" type: \"Split\" bottom: \"conv\" top: \"a\" top: \"b\" }\n" + sm +
           "\"b\" }",
       2, 8},
      {"after an in-place BatchNorm and Scale chain",
       "layer { name: \"bn\" type: \"BatchNorm\" bottom: \"conv\" top: \"conv\" }\n"
       "layer { name: \"sc\" type: \"Scale\" bottom: \"conv\" top: \"conv\" }\n" +
           sm + "\"conv\" }",
       4, 10},
      {"lower-case type string",
       "layer { name: \"sm\" type: \"softmax\" bottom: \"conv\" top: \"sm\" }", 2, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Conversion r = convert(std::string(kConvHead) + c.layers + "\n", trained);
    ASSERT_EQ(r.run.status, 0) << r.run.out;
    EXPECT_EQ(recordWord(r.network, c.entry, 148), 7);
    EXPECT_EQ(recordWord(r.network, c.entry, 4), c.fracBits);
    EXPECT_EQ(recordWord(r.network, c.entry, 8), c.fracBits);
  }
  {
    // No input is declared here; the frac bits 5 and the count 3 * 720 * 1280 come from the input
    // that the conversion supplies when none is given.
    SCOPED_TRACE("the default input has no namesake");
    const Conversion r = convert(
        "layer { name: \"sm\" type: \"Softmax\" bottom: \"indata\" top: \"sm\" }\n", trained);
    ASSERT_EQ(r.run.status, 0) << r.run.out;
    EXPECT_EQ(paramWords(r.network, 1), (std::map<int, int32_t>{{4, 5}, {8, 5}}));
    EXPECT_EQ(rowMac(tableRows(r.run.out).at(1)), 3LL * 720 * 1280);
  }
}

TEST(ArgMax, OneChannelOutAndChannelsRecorded) {
  struct Case {
    const char* what;
    std::string description;
    int entry;
    Buf in;
    Buf out;
    long long mac;
  };
  // The parameter word at offset 0 records the input channel count, and the output keeps H and W
  // but has N and C of 1. The count is twice the input element count: 2 * 21 * 4 * 5 = 840, and 2
  // * 64 * 8192 * 4096 = 2^32. The Bias layer makes the input signed, and "Argmax" spelling is
  // accepted too.
  const Case cases[] = {
      {"signed input",
       "input: \"data\"\ninput_shape { dim: 1 dim: 21 dim: 4 dim: 5 }\n"
       "layer { name: \"b\" type: \"Bias\" bottom: \"data\" top: \"b\" }\n"
       "layer { name: \"am\" type: \"ArgMax\" bottom: \"b\" top: \"am\" }\n",
       2, {1, 1, 4, 1, 21, 4, 5}, {2, 0, 4, 1, 1, 4, 5}, 840},
      {"batch of two and top_k 5",
       "input: \"data\"\ninput_shape { dim: 2 dim: 21 dim: 4 dim: 5 }\n"
       "layer { name: \"am\" type: \"Argmax\" bottom: \"data\" top: \"am\" "
       "argmax_param { top_k: 5 } }\n",
       1, {0, 0, 4, 2, 21, 4, 5}, {1, 0, 4, 1, 1, 4, 5}, 1680},
      {"two dimensions",
       "input: \"data\"\ninput_shape { dim: 7 dim: 9 }\n"
       "layer { name: \"am\" type: \"ArgMax\" bottom: \"data\" top: \"am\" }\n",
       1, {0, 0, 2, 7, 9, 0, 0}, {1, 0, 2, 1, 1, 0, 0}, 0},
      {"count beyond 32 bits",
       "input: \"data\"\ninput_shape { dim: 1 dim: 64 dim: 8192 dim: 4096 }\n"
       "layer { name: \"am\" type: \"ArgMax\" bottom: \"data\" top: \"am\" }\n",
       1, {0, 0, 4, 1, 64, 8192, 4096}, {1, 0, 4, 1, 1, 8192, 4096}, 1LL << 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Conversion r = convert(c.description);
    ASSERT_EQ(r.run.status, 0) << r.run.out;
    // 18 is the code expected at byte 148 for both spellings of the type.
    EXPECT_EQ(recordWord(r.network, c.entry, 148), 18);
    EXPECT_EQ(paramWords(r.network, c.entry), (std::map<int, int32_t>{{0, c.in[4]}}));
    EXPECT_EQ(inBuf(r.network, c.entry), c.in);
    EXPECT_EQ(outBuf(r.network, c.entry), c.out);
    EXPECT_EQ(rowMac(tableRows(r.run.out).at(c.entry)), c.mac);
  }
}

TEST(ShapeKeepingLayers, CopyTheShapeWithElementTypeZeroAndWriteNothing) {
  struct Case {
    const char* type;
    int code;
    std::string settings;
    long long mac;
  };
  // The counts are the 2 * 3 * 4 * 5 = 120 input elements, doubled for BatchNorm.
  const Case cases[] = {
      {"Dropout", 17, "dropout_param { dropout_ratio: 0.5 }", 120},
      {"BatchNorm", 8, "batch_norm_param { use_global_stats: true }", 240},
      {"Scale", 10, "scale_param { bias_term: true }", 120},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // In place on a signed buffer; the second bottom and top are ignored, and
    // the trained blobs never reach the ZARN model file.
    const std::string description =
        std::string("input: \"data\"\ninput_shape { dim: 2 dim: 3 dim: 4 dim: 5 }\n") +
        "layer { name: \"e\" type: \"Eltwise\" bottom: \"data\" top: \"e\" "
        "quantization_param { fl_layer_in: 0 } }\n"
        "layer { name: \"x\" type: \"" + c.type +
        "\" bottom: \"e\" bottom: \"data\" top: \"e\" top: \"extra\" " + c.settings +
        " quantization_param { fl_layer_out: 3 } }\n"
        "layer { name: \"sm\" type: \"Softmax\" bottom: \"e\" top: \"sm\" }\n";
    caffe::NetParameter trained;
    addTrainedLayer(trained, "x", {{1, 2, 3}, {4, 5, 6}, {1}});
    const Conversion r = convert(description, trained);
    ASSERT_EQ(r.run.status, 0) << r.run.out;
    // Bytes 152 and 156 are both expected to be 1 even though the layer lists two bottoms and two
    // tops.
    EXPECT_EQ(recordWord(r.network, 2, 148), c.code);
    EXPECT_EQ(recordWord(r.network, 2, 152), 1);
    EXPECT_EQ(recordWord(r.network, 2, 156), 1);
    EXPECT_EQ(inBuf(r.network, 2), (Buf{1, 1, 4, 2, 3, 4, 5}));
    EXPECT_EQ(inBuf(r.network, 2, 1), Buf{});
    EXPECT_EQ(outBuf(r.network, 2), (Buf{2, 0, 4, 2, 3, 4, 5}));
    EXPECT_TRUE(paramWords(r.network, 2).empty());
    EXPECT_EQ(rowMac(tableRows(r.run.out).at(2)), c.mac);
    // The Softmax reads exactly the buffer this layer wrote, so the in-place top leaves the data
    // flow unbroken.
    EXPECT_EQ(inBuf(r.network, 3), outBuf(r.network, 2));
    // The model file must be empty, which shows the three trained blobs added for "x" are never
    // written.
    EXPECT_TRUE(r.model.empty());
  }
}

TEST(HeadsAndShapeKeepingLayers, RefusedDescriptions) {
  struct Case {
    const char* what;
    std::string layer;
    std::string message;
    std::string detail;  // shows that the refusal is for the intended reason
  };
  // A top name of 256 bytes is refused like a missing top. For an unknown bottom the whole message
  // is fixed, so detail stays empty.
  const Case cases[] = {
      {"Softmax without a bottom", "layer { name: \"l\" type: \"Softmax\" top: \"t\" }",
       "Cannot import layer l : ", "bottom"},
      {"Softmax without a top", "layer { name: \"l\" type: \"Softmax\" bottom: \"data\" }",
       "Cannot import layer l : ", "top"},
      {"ArgMax without a bottom", "layer { name: \"l\" type: \"ArgMax\" top: \"t\" }",
       "Cannot import layer l : ", "bottom"},
      {"Argmax without a top", "layer { name: \"l\" type: \"Argmax\" bottom: \"data\" }",
       "Cannot import layer l : ", "top"},
      {"Dropout without a top", "layer { name: \"l\" type: \"Dropout\" bottom: \"data\" }",
       "Cannot import layer l : ", "top"},
      {"BatchNorm without a bottom", "layer { name: \"l\" type: \"BatchNorm\" top: \"t\" }",
       "Cannot import layer l : ", "bottom"},
      {"Scale without a top", "layer { name: \"l\" type: \"Scale\" bottom: \"data\" }",
       "Cannot import layer l : ", "top"},
      {"Softmax top name of 256 bytes",
       "layer { name: \"l\" type: \"Softmax\" bottom: \"data\" top: \"" + std::string(256, 't') +
           "\" }",
       "Cannot import layer l : ", "top"},
      {"Softmax whose bottom nothing produces",
       "layer { name: \"l\" type: \"Softmax\" bottom: \"ghost\" top: \"t\" }",
       "Could not find the requested input Data : ghost !!", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Conversion r =
        convert("input: \"data\"\ninput_shape { dim: 1 dim: 2 dim: 3 dim: 4 }\n" + c.layer + "\n");
    // Each description declares a 1 x 2 x 3 x 4 input named "data", so only the listed layer can
    // cause the refusal.
    expectRefusal(r, c.message, c.detail);
  }
}

}  // namespace
