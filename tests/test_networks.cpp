// Whole networks: every entry of the network record with its buffer links,
// the layer table, the output data layer and the ZARN model file.

#include <gtest/gtest.h>
#include <google/protobuf/text_format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

using namespace testing_support;

namespace {

std::string trim(const std::string& s) {
  const size_t b = s.find_first_not_of(' ');
  const size_t e = s.find_last_not_of(' ');
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// One row of the layer table, for layer names of up to 30 characters.
struct Row {
  int slot;
  std::string type;
  std::string name;
  std::vector<int> inIds;
  int outId;
  long long mac;
};

Row parseRow(const std::string& line) {
  Row row{};
  row.slot = std::stoi(line.substr(0, 3));
  row.type = trim(line.substr(5, 30));
  row.name = trim(line.substr(37, 30));
  std::vector<std::string> fields;
  std::istringstream rest(line.substr(67));
  std::string field;
  while (std::getline(rest, field, ',')) fields.push_back(trim(field));
  // flag, input count, output count, the input columns, output id, 8 dims, count
  const size_t columns = static_cast<size_t>(std::max(std::stoi(fields.at(1)), 8));
  for (size_t i = 3; i < 3 + columns; ++i)
    if (fields.at(i) != "x") row.inIds.push_back(std::stoi(fields.at(i)));
  row.outId = std::stoi(fields.at(3 + columns));
  row.mac = std::stoll(fields.at(3 + columns + 9));
  return row;
}

// One kept layer: its slot, name, type code, the ids of the buffers it
// reads, its output buffer and its multiply-accumulate count. Code 0 with no
// inputs is an input data layer.
struct Entry {
  int slot;
  std::string name;
  int code;
  std::vector<int> inIds;
  Buf out;
  long long mac;
};

// Checks the entries, the layer table and the output data layer that lists
// `finalIds`; every entry after it is zero.
void expectNetwork(const Conversion& r, const std::vector<Entry>& entries,
                   const std::vector<int>& finalIds) {
  ASSERT_EQ(r.run.status, 0) << r.run.out;
  ASSERT_EQ(r.network.size(), 272404u);
  const int count = static_cast<int>(entries.size());
  EXPECT_EQ(recordWord(r.network, -1, 0), count + 1);
  for (int w = 1; w <= 4; ++w) EXPECT_EQ(recordWord(r.network, -1, 4 * w), w == 2 ? 2 : 1);

  std::map<int, Buf> produced;  // buffer id -> descriptor as its producer wrote it
  for (int e = 0; e < count; ++e) produced[outBuf(r.network, e)[0]] = outBuf(r.network, e);

  std::vector<std::string> lines = tableRows(r.run.out);
  ASSERT_EQ(lines.size(), entries.size());
  for (int e = 0; e < count; ++e) {
    const Entry& x = entries[e];
    SCOPED_TRACE(x.name);
    const bool input = x.code == 0;
    EXPECT_EQ(recordWord(r.network, e, 148), x.code);
    EXPECT_EQ(recordWord(r.network, e, 152), input ? -1 : static_cast<int>(x.inIds.size()));
    EXPECT_EQ(recordWord(r.network, e, 156), 1);
    EXPECT_EQ(recordWord(r.network, e, 1056), input ? 0 : 1);
    EXPECT_EQ(recordWord(r.network, e, 1060), input ? 0 : 1);
    for (size_t k = 0; k < x.inIds.size(); ++k)
      EXPECT_EQ(inBuf(r.network, e, static_cast<int>(k)), produced[x.inIds[k]]) << "input " << k;
    EXPECT_EQ(inBuf(r.network, e, static_cast<int>(x.inIds.size())), Buf{});
    EXPECT_EQ(outBuf(r.network, e), x.out);
    EXPECT_EQ(bufAt(r.network, e, 608 + 28), Buf{});
    const Row row = parseRow(lines[e]);
    EXPECT_EQ(row.slot, x.slot);
    EXPECT_EQ(row.name, x.name);
    EXPECT_EQ(row.inIds, x.inIds);
    EXPECT_EQ(row.outId, x.out[0]);
    EXPECT_EQ(row.mac, x.mac);
  }

  SCOPED_TRACE("output data layer");
  EXPECT_EQ(recordWord(r.network, count, 148), 0);
  EXPECT_EQ(recordWord(r.network, count, 152), static_cast<int>(finalIds.size()));
  EXPECT_EQ(recordWord(r.network, count, 156), -1);
  EXPECT_EQ(recordWord(r.network, count, 1056), 255);
  EXPECT_EQ(recordWord(r.network, count, 1060), 0);
  EXPECT_TRUE(paramWords(r.network, count).empty());
  for (size_t k = 0; k < finalIds.size(); ++k)
    EXPECT_EQ(inBuf(r.network, count, static_cast<int>(k)), produced[finalIds[k]]);
  EXPECT_EQ(outBuf(r.network, count), Buf{});
  EXPECT_EQ(r.network.find_first_not_of('\0', 20 + 1064 * static_cast<size_t>(count + 1)),
            std::string::npos);
}

// The totals printed after the table: the 64-bit sum rounded to single
// precision before the division and each product.
void expectTotals(const std::string& out, long long macTotal) {
  const float giga = static_cast<float>(macTotal) / 1e9f;
  char lines[200];
  snprintf(lines, sizeof lines,
           "Total Giga Macs : %4.4f\nTotal Giga Macs : %4.4f @15 fps\n"
           "Total Giga Macs : %4.4f @30 fps\n",
           static_cast<double>(giga), static_cast<double>(giga * 15.0f),
           static_cast<double>(giga * 30.0f));
  EXPECT_NE(out.find(lines), std::string::npos) << out;
}

long long macSum(const std::vector<Entry>& entries) {
  long long total = 0;
  for (const Entry& e : entries) total += e.mac;
  return total;
}

// Trained values that convert exactly: integers scaled by 2^-q. Bias values
// carry a further 0.75 of a step away from zero, which the rounding
// conversion turns into one more step and the truncating one drops.
struct Block {
  std::vector<float> values;
  std::string bytes;  // what the ZARN model file holds for them
};

Block weights(int count, int q, int seed) {
  Block b;
  for (int i = 0; i < count; ++i) {
    const int k = (i * 37 + seed) % 255 - 127;
    b.values.push_back(static_cast<float>(k) / static_cast<float>(1 << q));
    b.bytes.push_back(static_cast<char>(k));
  }
  return b;
}

Block biases(int count, int q, int seed, bool rounded) {
  Block b;
  for (int i = 0; i < count; ++i) {
    const int k = (i * 6007 + seed) % 60001 - 30000;
    const int sign = (k > 0) - (k < 0);
    b.values.push_back((static_cast<float>(k) + 0.75f * sign) / static_cast<float>(1 << q));
    const int stored = rounded ? k + sign : k;
    b.bytes.push_back(static_cast<char>(stored & 0xFF));
    b.bytes.push_back(static_cast<char>((stored >> 8) & 0xFF));
  }
  return b;
}

std::string fixture(const std::string& name) {
  const std::string text = readFile(std::string(ZARN_FIXTURES) + "/" + name);
  if (text.empty()) ADD_FAILURE() << "missing fixture " << name;
  return text;
}

TEST(Networks, ResidualBlock) {
  const Block w1 = weights(8 * 3 * 3 * 8, 6, 1);
  const Block b1 = biases(8, 6 + 4, 2, true);
  const Block w2 = weights(8 * 1 * 1 * 8, 5, 3);
  caffe::NetParameter trained;
  addTrainedLayer(trained, "conv1", {w1.values, b1.values});
  addTrainedLayer(trained, "bn1", {std::vector<float>(8, 0.5f), std::vector<float>(8, 2.0f), {1}});
  addTrainedLayer(trained, "scale1", {std::vector<float>(8, 1.5f), std::vector<float>(8, 0.25f)});
  addTrainedLayer(trained, "conv2", {w2.values, std::vector<float>(8, 1.0f)});
  const Conversion r = convert(fixture("residual_block.prototxt"), trained);

  const int plane = 8 * 16 * 16;
  const std::vector<Entry> entries = {
      {0, "data", 0, {}, {0, 0, 4, 1, 8, 16, 16}, 0},
      {1, "conv1", 1, {0}, {1, 1, 4, 1, 8, 16, 16}, 1LL * plane * 3 * 3 * 8},
      {2, "bn1", 8, {1}, {2, 0, 4, 1, 8, 16, 16}, 2LL * plane},
      {3, "scale1", 10, {2}, {3, 0, 4, 1, 8, 16, 16}, plane},
      {4, "relu1", 3, {3}, {4, 0, 4, 1, 8, 16, 16}, plane},
      // slot 5 is the Split: no entry, no row, no buffer id
      {6, "conv2", 1, {4}, {5, 0, 4, 1, 8, 16, 16}, 1LL * plane * 8},
      {7, "sum", 5, {5, 4}, {6, 1, 4, 1, 8, 16, 16}, plane},
  };
  expectNetwork(r, entries, {6});
  expectTotals(r.run.out, macSum(entries));
  EXPECT_NE(r.run.out.find(" Num of Layer Detected :   8 "), std::string::npos);

  EXPECT_EQ(paramWords(r.network, 1),
            (std::map<int, int32_t>{{20, 8}, {24, 8}, {28, 1}, {32, 3}, {36, 3}, {40, 1},
                                    {44, 1}, {48, 1}, {52, 1}, {56, 1}, {60, 1}, {64, 6},
                                    {72, 4}, {76, 3}, {84, 1}}));
  EXPECT_EQ(paramWords(r.network, 5),
            (std::map<int, int32_t>{{20, 8}, {24, 8}, {28, 1}, {32, 1}, {36, 1}, {40, 1},
                                    {44, 1}, {48, 1}, {52, 1}, {64, 5}, {72, 3}, {76, 2}}));
  // The in-place ReLU folds into the sum and replaces its output fraction bits.
  EXPECT_EQ(paramWords(r.network, 6),
            (std::map<int, int32_t>{{8, 8}, {12, 1}, {16, 2}, {24, 2}, {28, 3}, {88, 7}, {92, 1}}));
  for (int e : {2, 3, 4}) EXPECT_TRUE(paramWords(r.network, e).empty()) << e;

  // BatchNorm and Scale write nothing, and conv2 has no bias term.
  EXPECT_EQ(r.model, w1.bytes + b1.bytes + w2.bytes);
  EXPECT_EQ(r.run.out.find("RAND"), std::string::npos) << r.run.out;
}

TEST(Networks, ParallelBranchesJoinedByConcat) {
  const Block w1 = weights(8 * 16, 3, 1), b1 = biases(8, 3, 2, true);
  const Block w2 = weights(12 * 9 * 16, 3, 3), b2 = biases(12, 3, 4, true);
  const Block w3 = weights(4 * 16, 3, 5), b3 = biases(4, 3 + 1, 6, true);
  const Block wf = weights(10 * 24, 5, 7), bf = biases(10, 5 + 3, 8, false);
  caffe::NetParameter trained;
  addTrainedLayer(trained, "b1", {w1.values, b1.values});
  addTrainedLayer(trained, "b2", {w2.values, b2.values});
  addTrainedLayer(trained, "b3", {w3.values, b3.values});
  addTrainedLayer(trained, "fc", {wf.values, bf.values})
      ->mutable_quantization_param()
      ->set_fl_layer_out(6);
  const Conversion r = convert(fixture("parallel_branches.prototxt"), trained);

  const int area = 28 * 28;
  const std::vector<Entry> entries = {
      {0, "data", 0, {}, {0, 0, 4, 1, 16, 28, 28}, 0},
      // The LRN and the ReLU fold into their convolutions, unsigned.
      {1, "b1", 1, {0}, {1, 0, 4, 1, 8, 28, 28}, 8LL * area * 16},
      {2, "b2", 1, {0}, {2, 0, 4, 1, 12, 28, 28}, 12LL * area * 9 * 16},
      {3, "b3_pool", 2, {0}, {3, 1, 4, 1, 16, 28, 28}, 16LL * area * 9},
      {4, "b3", 1, {3}, {4, 0, 4, 1, 4, 28, 28}, 4LL * area * 16},
      {5, "join", 12, {1, 2, 4}, {5, 0, 4, 1, 24, 28, 28}, 0},
      {6, "join_norm", 3, {5}, {6, 0, 4, 1, 24, 28, 28}, 24LL * area},
      {7, "pool", 2, {6}, {7, 1, 4, 1, 24, 14, 14}, 24LL * 14 * 14 * 9},
      {8, "gap", 2, {7}, {8, 1, 4, 1, 1, 1, 24}, 0},
      {9, "fc", 6, {8}, {9, 0, 4, 1, 1, 1, 10}, 10LL * 24},
      {10, "prob", 7, {9}, {10, 0, 4, 1, 1, 1, 10}, 10},
  };
  expectNetwork(r, entries, {10});
  expectTotals(r.run.out, macSum(entries));

  EXPECT_EQ(recordWord(r.network, 1, 92), 1);
  EXPECT_EQ(recordWord(r.network, 2, 92), 1);
  EXPECT_EQ(recordWord(r.network, 4, 72), 1);
  EXPECT_EQ(paramWords(r.network, 3),
            (std::map<int, int32_t>{{8, 3}, {12, 3}, {16, 1}, {20, 1}, {24, 1}, {28, 1},
                                    {32, 1}, {36, 1}}));
  EXPECT_TRUE(paramWords(r.network, 5).empty());
  EXPECT_TRUE(paramWords(r.network, 6).empty());
  EXPECT_EQ(paramWords(r.network, 7),
            (std::map<int, int32_t>{{8, 3}, {12, 3}, {16, 2}, {20, 2}, {24, 1}, {28, 1},
                                    {32, 1}, {36, 1}}));
  EXPECT_EQ(paramWords(r.network, 8), (std::map<int, int32_t>{{4, 1}, {32, 2}, {36, 3}}));
  EXPECT_EQ(paramWords(r.network, 9),
            (std::map<int, int32_t>{{20, 24}, {24, 10}, {28, 5}, {36, 3}, {40, 4}}));
  EXPECT_EQ(paramWords(r.network, 10), (std::map<int, int32_t>{{4, 6}, {8, 6}}));

  EXPECT_EQ(r.model, w1.bytes + b1.bytes + w2.bytes + b2.bytes + w3.bytes + b3.bytes + wf.bytes +
                         bf.bytes);
  EXPECT_EQ(r.run.out.find("RAND"), std::string::npos) << r.run.out;
}

TEST(Networks, SegmentationHead) {
  const Block we = weights(6 * 9 * 3, 4, 1), be = biases(6, 4, 2, true);
  const Block wu = weights(21 * 16 * 6, 6, 3), bu = biases(21, 6 - 1, 4, false);
  caffe::NetParameter trained;
  addTrainedLayer(trained, "enc", {we.values, be.values});
  addTrainedLayer(trained, "up", {wu.values, bu.values});
  const Conversion r = convert(fixture("segmentation_head.prototxt"), trained);

  const std::vector<Entry> entries = {
      {0, "image", 0, {}, {0, 0, 4, 1, 3, 8, 8}, 0},
      {1, "enc", 1, {0}, {1, 0, 4, 1, 6, 8, 8}, 6LL * 64 * 9 * 3},
      {2, "up", 11, {1}, {2, 1, 4, 1, 21, 16, 16}, 6LL * 64 * 16 * 21},
      {3, "label", 18, {2}, {3, 0, 4, 1, 1, 16, 16}, 21LL * 256 * 2},
  };
  expectNetwork(r, entries, {3});
  expectTotals(r.run.out, macSum(entries));

  EXPECT_EQ(recordWord(r.network, 1, 92), 1);
  // The deconvolution keeps its negative input fraction bits.
  EXPECT_EQ(paramWords(r.network, 2),
            (std::map<int, int32_t>{{20, 6}, {24, 21}, {28, 1}, {32, 4}, {36, 4}, {40, 2},
                                    {44, 2}, {48, 1}, {52, 1}, {56, 1}, {60, 1}, {64, 6},
                                    {72, -1}, {76, 2}, {84, 1}}));
  EXPECT_EQ(paramWords(r.network, 3), (std::map<int, int32_t>{{0, 21}}));
  EXPECT_EQ(r.model, we.bytes + be.bytes + wu.bytes + bu.bytes);
}

// A public deploy description made importable: the legacy input_dim fields
// and "Input" layers become input and input_shape, and every layer without
// quantization_param gets one with an fl_layer_in value per bottom.
std::string importable(const std::string& path) {
  caffe::NetParameter net;
  if (!google::protobuf::TextFormat::ParseFromString(readFile(path), &net)) {
    ADD_FAILURE() << "cannot parse " << path;
    return "";
  }
  if (net.input_dim_size() > 0) {
    caffe::BlobShape* shape = net.add_input_shape();
    for (int32_t d : net.input_dim()) shape->add_dim(d);
    net.clear_input_dim();
  }
  caffe::NetParameter kept;
  for (const caffe::LayerParameter& layer : net.layer()) {
    if (layer.type() == "Input") {
      net.add_input(layer.top(0));
      *net.add_input_shape() = layer.input_param().shape(0);
      continue;
    }
    caffe::LayerParameter* copy = kept.add_layer();
    *copy = layer;
    if (!copy->has_quantization_param()) {
      caffe::QuantizationParameter* quant = copy->mutable_quantization_param();
      for (int k = 0; k < copy->bottom_size(); ++k) quant->add_fl_layer_in(0);
    }
  }
  net.mutable_layer()->Swap(kept.mutable_layer());
  std::string text;
  google::protobuf::TextFormat::PrintToString(net, &text);
  return text;
}

// The public descriptions live beside the checkout; without them there is
// nothing to try.
std::string publicModel(const std::string& file) {
  return std::string(ZARN_PUBLIC_MODELS) + "/" + file;
}

TEST(PublicNetworks, CaffeNet) {
  if (!std::filesystem::exists(publicModel("caffenet.prototxt"))) GTEST_SKIP();
  const Conversion r = convert(importable(publicModel("caffenet.prototxt")));
  // Overlapping 3 x 3 poolings pad by one, the LRN layers after them are
  // layers of their own, and each inner product takes the W of its input.
  const long long n = 10;
  const std::vector<Entry> entries = {
      {0, "data", 0, {}, {0, 0, 4, 10, 3, 227, 227}, 0},
      {1, "conv1", 1, {0}, {1, 1, 4, 10, 96, 55, 55}, n * 96 * 55 * 55 * 11 * 11 * 3},
      {2, "pool1", 2, {1}, {2, 1, 4, 10, 96, 28, 28}, n * 96 * 28 * 28 * 9},
      {3, "norm1", 3, {2}, {3, 0, 4, 10, 96, 28, 28}, n * 96 * 28 * 28},
      {4, "conv2", 1, {3}, {4, 1, 4, 10, 256, 28, 28}, n * 256 * 28 * 28 * 5 * 5 * 96 / 2},
      {5, "pool2", 2, {4}, {5, 1, 4, 10, 256, 14, 14}, n * 256 * 14 * 14 * 9},
      {6, "norm2", 3, {5}, {6, 0, 4, 10, 256, 14, 14}, n * 256 * 14 * 14},
      {7, "conv3", 1, {6}, {7, 1, 4, 10, 384, 14, 14}, n * 384 * 14 * 14 * 9 * 256},
      {8, "conv4", 1, {7}, {8, 1, 4, 10, 384, 14, 14}, n * 384 * 14 * 14 * 9 * 384 / 2},
      {9, "conv5", 1, {8}, {9, 1, 4, 10, 256, 14, 14}, n * 256 * 14 * 14 * 9 * 384 / 2},
      {10, "pool5", 2, {9}, {10, 1, 4, 10, 256, 7, 7}, n * 256 * 7 * 7 * 9},
      {11, "fc6", 6, {10}, {11, 0, 4, 10, 1, 1, 4096}, n * 4096 * n * 256 * 7 * 7},
      {12, "drop6", 17, {11}, {12, 0, 4, 10, 1, 1, 4096}, n * 4096},
      {13, "fc7", 6, {12}, {13, 0, 4, 10, 1, 1, 4096}, n * 4096 * n * 4096},
      {14, "drop7", 17, {13}, {14, 0, 4, 10, 1, 1, 4096}, n * 4096},
      {15, "fc8", 6, {14}, {15, 0, 4, 10, 1, 1, 1000}, n * 1000 * n * 4096},
      {16, "prob", 7, {15}, {16, 0, 4, 10, 1, 1, 1000}, n * 1000},
  };
  expectNetwork(r, entries, {16});
  expectTotals(r.run.out, macSum(entries));
  EXPECT_EQ(r.run.out.find("Unsuported"), std::string::npos);
  for (int e : {11, 13}) EXPECT_EQ(recordWord(r.network, e, 48), 1) << e;  // folded ReLU
  EXPECT_EQ(recordWord(r.network, 11, 20), 7);
  const long long weightCount = 96 * 11 * 11 * 3 + 256 * 5 * 5 * 96 / 2 + 384 * 9 * 256 +
                                384 * 9 * 384 / 2 + 256 * 9 * 384 / 2 + 4096 * 7 +
                                4096 * 4096 + 1000 * 4096;
  const long long biasCount = 96 + 256 + 384 + 384 + 256 + 4096 + 4096 + 1000;
  EXPECT_EQ(static_cast<long long>(r.model.size()), weightCount + 2 * biasCount);
}

TEST(PublicNetworks, ResidualAndDepthwiseClassifiersConvert) {
  struct Case {
    const char* file;
    int slots;
    Buf finalOutput;
  };
  // ResNet-50: the ReLUs after Scale layers stand alone, the ones after the
  // sums fold. MobileNet: its classifier is a 1 x 1 convolution over the
  // global pooling, whose channels lie along W.
  const Case cases[] = {
      {"resnet50.prototxt", 1 + 53 * 3 + 33 + 16 + 2 + 1 + 1, {212, 0, 4, 1, 1, 1, 1000}},
      {"mobilenet.prototxt", 1 + 28 + 27 * 3 + 1 + 1, {111, 0, 4, 1, 1000, 1, 1024}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    if (!std::filesystem::exists(publicModel(c.file))) GTEST_SKIP();
    const Conversion r = convert(importable(publicModel(c.file)));
    ASSERT_EQ(r.run.status, 0) << r.run.out;
    EXPECT_EQ(r.run.out.find("Unsuported"), std::string::npos);
    char count[64];
    snprintf(count, sizeof count, " Num of Layer Detected : %3d ", c.slots);
    EXPECT_NE(r.run.out.find(count), std::string::npos);
    const std::vector<std::string> lines = tableRows(r.run.out);
    ASSERT_EQ(static_cast<int>(lines.size()), c.slots);
    EXPECT_EQ(parseRow(lines.back()).type, "ZARN_SoftMaxLayer");
    EXPECT_EQ(recordWord(r.network, c.slots, 152), 1);
    EXPECT_EQ(inBuf(r.network, c.slots, 0), c.finalOutput);
  }
}

}  // namespace
