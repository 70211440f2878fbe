// Linking buffer names to the slots that produce them, and layer names to
// the trained model.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "caffe.pb.h"
#include "lookups.h"
#include "records.h"
#include "test_support.h"

namespace {

struct SlotSpec {
  int32_t layerType;
  int32_t outputCount;
  std::vector<std::string> outputNames;  // may list more names than outputCount
};

// Slot s, output k carries dataId 100 * s + k, so a copied descriptor tells
// where it came from.
std::vector<ImportLayer> makeTable(const std::vector<SlotSpec>& specs) {
  std::vector<ImportLayer> table(specs.size() + 1);
  for (size_t s = 0; s < specs.size(); ++s) {
    ImportLayer& slot = table[s];
    slot.layerType = specs[s].layerType;
    slot.outputCount = specs[s].outputCount;
    for (size_t k = 0; k < specs[s].outputNames.size(); ++k) {
      strcpy(slot.outputNames[k], specs[s].outputNames[k].c_str());
      slot.outputs[k].dataId = static_cast<int32_t>(100 * s + k);
      slot.outputs[k].dims[C] = 7;
    }
  }
  return table;
}

// Slot 10 (the one being filled) also names "self" and "data", as an
// in-place layer's own slot may already do.
const std::vector<SlotSpec> kTable = {
    /* 0 */ {ZARN_DataLayer, 1, {"data"}},
    /* 1 */ {ZARN_ConvolutionLayer, 1, {"a"}},
    /* 2 */ {ZARN_SplitLayer, 3, {"b", "a", "b"}},
    /* 3 */ {ZARN_EltWiseLayer, 1, {"c"}},
    /* 4 */ {ZARN_InnerProductLayer, 1, {"d"}},
    /* 5 */ {ZARN_ConvolutionLayer, 2, {"e", "f"}},
    /* 6 */ {ZARN_ConvolutionLayer, 0, {"d"}},
    /* 7 */ {ZARN_ConvolutionLayer, -1, {"d"}},
    /* 8 */ {ZARN_ConvolutionLayer, 1, {"g", "d"}},
    /* 9 */ {ZARN_Deconv2DLayer, 1, {"h"}},
    /* 10 */ {ZARN_ConvolutionLayer, 2, {"self", "data"}},
};

struct SearchCase {
  int32_t current;
  const char* name;
  int32_t slot;    // -1: no match
  int32_t output;  // which output of that slot
  bool convolution, eltwise, innerProduct;
};

TEST(Lookups, SlotSearchesTakeTheNewestProducerAndItsLowestOutput) {
  const std::vector<ImportLayer> table = makeTable(kTable);
  const SearchCase cases[] = {
      {10, "data", 0, 0, false, false, false},  // the current slot is never visited
      {10, "a", 2, 1, false, false, false},     // newest wins, even when it fails the test
      {2, "a", 1, 0, true, false, false},       // slots from current on are not visited
      {10, "b", 2, 0, false, false, false},     // lowest output first
      {10, "c", 3, 0, false, true, false},
      {10, "d", 4, 0, false, false, true},  // counts 0, -1 and names past the count skipped
      {10, "e", 5, 0, false, false, false},  // a convolution with two outputs
      {10, "f", 5, 1, false, false, false},
      {10, "g", 8, 0, true, false, false},
      {10, "h", 9, 0, false, false, false},  // a deconvolution is not a convolution
      {11, "self", 10, 0, false, false, false},
      {10, "self", -1, -1, false, false, false},
      {10, "A", -1, -1, false, false, false},   // case-sensitive
      {10, "a ", -1, -1, false, false, false},  // no trimming
      {10, "dat", -1, -1, false, false, false},
      {10, "", -1, -1, false, false, false},
      {0, "data", -1, -1, false, false, false},
  };
  for (const SearchCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "current=" << c.current << " name=\"" << c.name << "\"");
    BufferDesc desc{};
    desc.dataId = -77;
    const int32_t found = lookupProducedBuffer(&desc, table.data(), c.current, c.name);
    if (c.slot < 0) {
      EXPECT_EQ(found, -1);
      EXPECT_EQ(desc.dataId, -77) << "a failed lookup leaves the descriptor alone";
    } else {
      EXPECT_EQ(found, 0);
      EXPECT_EQ(desc.dataId, 100 * c.slot + c.output);
      EXPECT_EQ(desc.dims[C], 7);
    }
    EXPECT_EQ(findProducerSlot(table.data(), c.current, c.name), c.slot);
    EXPECT_EQ(producerIsSingleOutputConvolution(table.data(), c.current, c.name),
              c.convolution ? 1 : 0);
    EXPECT_EQ(producerIsSingleOutputEltwise(table.data(), c.current, c.name), c.eltwise ? 1 : 0);
    EXPECT_EQ(producerIsSingleOutputInnerProduct(table.data(), c.current, c.name),
              c.innerProduct ? 1 : 0);
  }
}

TEST(Lookups, ModelLayerIsTheFirstWholeNameMatch) {
  caffe::NetParameter model;
  for (const std::string& name :
       {std::string("a"), std::string("conv1"), std::string("CONV1"), std::string("conv1"),
        std::string("conv1x"), std::string("ab\0c", 4)})
    model.add_layer()->set_name(name);
  const struct {
    const char* name;
    int32_t index;
  } cases[] = {
      {"conv1", 1}, {"CONV1", 2}, {"Conv1", -1}, {"conv", -1},
      {"conv1x", 4}, {"a", 0},    {"ab", -1},    {"", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(findModelLayer(c.name, model), c.index) << c.name;
  EXPECT_EQ(findModelLayer("a", caffe::NetParameter()), -1);
}

constexpr char kOneConvolution[] = R"(
input: "data"
input_shape { dim: 1 dim: 2 dim: 1 dim: 1 }
layer { name: "conv1" type: "Convolution" bottom: "data" top: "conv1"
  convolution_param { num_output: 1 kernel_size: 1 bias_term: false }
  quantization_param { fl_layer_in: 0 fl_weights: 0 } }
)";

// Trained values are taken from the first trained layer of the same name;
// a namesake in another letter case does not count.
TEST(Lookups, ConverterTakesTrainedValuesFromTheFirstExactNamesake) {
  caffe::NetParameter trained;
  testing_support::addTrainedLayer(trained, "CONV1", {{9, 9}});
  testing_support::addTrainedLayer(trained, "conv1", {{3, -4}});
  testing_support::addTrainedLayer(trained, "conv1", {{5, 6}});
  const testing_support::Conversion c = testing_support::convert(kOneConvolution, trained);
  ASSERT_EQ(c.run.status, 0) << c.run.out;
  EXPECT_EQ(c.model, std::string("\x03\xfc", 2));
  EXPECT_EQ(c.run.out.find("RAND"), std::string::npos);
}

// A chain of in-place layers on one name links a later reader to the newest
// of them; a reader of a name that nothing produced before ends the run.
TEST(Lookups, InPlaceChainLinksToTheNewestProducer) {
  const std::string chain = std::string(kOneConvolution) + R"(
layer { name: "bn" type: "BatchNorm" bottom: "conv1" top: "conv1" }
layer { name: "sc" type: "Scale" bottom: "conv1" top: "conv1" }
layer { name: "act" type: "ReLU" bottom: "conv1" top: "out" }
)";
  const testing_support::Conversion c = testing_support::convert(chain);
  ASSERT_EQ(c.run.status, 0) << c.run.out;
  // Entries: data, conv1, bn, sc, act. act reads the Scale's buffer.
  EXPECT_EQ(testing_support::recordWord(c.network, 4, 148), ZARN_ReLULayer);
  EXPECT_EQ(testing_support::recordWord(c.network, 4, 160),
            testing_support::recordWord(c.network, 3, 608));
  EXPECT_NE(testing_support::recordWord(c.network, 3, 608),
            testing_support::recordWord(c.network, 1, 608));

  const testing_support::Conversion missing = testing_support::convert(
      std::string(kOneConvolution) +
      R"(layer { name: "act" type: "ReLU" bottom: "Conv1" top: "Conv1" })");
  EXPECT_EQ(missing.run.status, 255);
  const std::string message = "Could not find the requested input Data : Conv1 !!";
  ASSERT_GE(missing.run.out.size(), message.size());
  EXPECT_EQ(missing.run.out.substr(missing.run.out.size() - message.size()), message);
}

}  // namespace
