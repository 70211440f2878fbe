// Concat, Eltwise and Split: layers with several inputs or outputs, their
// buffer links, parameter words and the limits of the record.

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

using namespace testing_support;

namespace {

// One row of the layer table, for layer names of up to 30 characters.
struct Row {
  int slot;
  std::string name;
  // inIds holds the numeric input columns in order; fillers counts the "x" columns that pad them.
  std::vector<int> inIds;
  int fillers;
  int outId;
  long long mac;
};

// Strips spaces only, not tabs; an empty or all-space string gives "".
std::string trim(const std::string& s) {
  const size_t b = s.find_first_not_of(' ');
  const size_t e = s.find_last_not_of(' ');
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

Row parseRow(const std::string& line) {
  Row row{};
  // The slot is in the first three characters and the name in characters 37 to 66. Everything
  // after that is comma separated.
  row.slot = std::stoi(line.substr(0, 3));
  row.name = trim(line.substr(37, 30));
  std::vector<std::string> fields;
  std::istringstream rest(line.substr(67));
  std::string field;
  while (std::getline(rest, field, ',')) fields.push_back(trim(field));
  // flag, input count, output count, the input columns, output id, 8 dims, count
  const int inputCount = std::stoi(fields.at(1));
  // At least eight input columns are printed. With 2 inputs there are 6 fillers, the output id is
  // field 11 and the count is field 20. With 16 inputs there are 16 columns and no fillers.
  const size_t columns = static_cast<size_t>(std::max(inputCount, 8));
  for (size_t i = 3; i < 3 + columns; ++i) {
    if (fields.at(i) == "x")
      ++row.fillers;
    else
      row.inIds.push_back(std::stoi(fields.at(i)));
  }
  // The output id comes right after the input columns.
  row.outId = std::stoi(fields.at(3 + columns));
  // The count follows the eight dims, nine fields after the output id.
  row.mac = std::stoll(fields.at(3 + columns + 9));
  return row;
}

std::vector<Row> rows(const std::string& out) {
  std::vector<Row> result;
  for (const std::string& line : tableRows(out)) result.push_back(parseRow(line));
  return result;
}

std::string repeated(const std::string& line, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += line;
  return text;
}

const char* const kData = "input: \"data\"\ninput_shape { dim: 1 dim: 2 dim: 3 dim: 4 }\n";

TEST(Concat, JoinsAlongChannelsWithElementTypeZero) {
  // The first input is signed; the second is smaller in H and W. The output
  // takes N, H and W from the first, and the axis setting changes nothing.
  const Conversion r = convert(
      "input: \"a\"\ninput_shape { dim: 1 dim: 64 dim: 90 dim: 160 }\n"
      "input: \"b\"\ninput_shape { dim: 1 dim: 32 dim: 7 dim: 7 }\n"
      "layer { name: \"ab\" type: \"Bias\" bottom: \"a\" top: \"ab\" }\n"
      "layer { name: \"cat\" type: \"Concat\" bottom: \"ab\" bottom: \"b\" top: \"cat\" "
      "concat_param { axis: 2 } quantization_param { fl_layer_out: 3 } }\n");
  ASSERT_EQ(r.run.status, 0) << r.run.out;
  // Concat's type code is 12, and word 152 holds its input count of 2.
  EXPECT_EQ(recordWord(r.network, 3, 148), 12);
  EXPECT_EQ(recordWord(r.network, 3, 152), 2);
  // The Bias output is buffer 2 with element type 1; input b stays buffer 1 with its own 7 x 7
  // size.
  EXPECT_EQ(inBuf(r.network, 3, 0), (Buf{2, 1, 4, 1, 64, 90, 160}));
  EXPECT_EQ(inBuf(r.network, 3, 1), (Buf{1, 0, 4, 1, 32, 7, 7}));
  // The third input descriptor is left all zero.
  EXPECT_EQ(inBuf(r.network, 3, 2), Buf{});
  // Output buffer 3 has C = 64 + 32 = 96 and takes N, H and W from the first input. Its element
  // type is 0 even though that input is signed.
  EXPECT_EQ(outBuf(r.network, 3), (Buf{3, 0, 4, 1, 96, 90, 160}));
  EXPECT_TRUE(paramWords(r.network, 3).empty());
  const std::vector<Row> table = rows(r.run.out);
  ASSERT_EQ(table.size(), 4u);
  // The table lists the buffer ids of the inputs, bias output 2 then b 1, in bottom order.
  EXPECT_EQ(table[3].inIds, (std::vector<int>{2, 1}));
  EXPECT_EQ(table[3].mac, 0);
  // Output data layer: the concat's buffer only.
  EXPECT_EQ(recordWord(r.network, 4, 152), 1);
  // The output data layer reads the concat's output descriptor unchanged.
  EXPECT_EQ(inBuf(r.network, 4, 0), outBuf(r.network, 3));
}

TEST(ConcatAndEltwise, SixteenBottomsFitTheRecord) {
  std::string values;
  // fl_layer_in is k + 1 for bottom k, so each stored word can be told apart.
  for (int k = 0; k < 16; ++k) values += "fl_layer_in: " + std::to_string(k + 1) + " ";
  const std::string bottoms = repeated("bottom: \"data\" ", 16);
  for (const char* type : {"Concat", "Eltwise"}) {
    SCOPED_TRACE(type);
    const Conversion r =
        convert(std::string(kData) + "layer { name: \"j\" type: \"" + type + "\" " + bottoms +
                "top: \"j\" quantization_param { " + values + "} }\n");
    ASSERT_EQ(r.run.status, 0) << r.run.out;
    // Sixteen inputs fill the record without a refusal.
    EXPECT_EQ(recordWord(r.network, 1, 152), 16);
    for (int k = 0; k < 16; ++k) EXPECT_EQ(inBuf(r.network, 1, k), bufAt(r.network, 0, 608));
    const std::vector<Row> table = rows(r.run.out);
    ASSERT_EQ(table.size(), 2u);
    // Sixteen columns, all naming buffer 0, leave no fillers.
    EXPECT_EQ(table[1].inIds, std::vector<int>(16, 0));
    EXPECT_EQ(table[1].fillers, 0);
    if (std::string(type) == "Concat") {
      // C = 16 x 2 = 32, while N, H and W come from data.
      EXPECT_EQ(outBuf(r.network, 1), (Buf{1, 0, 4, 1, 32, 3, 4}));
    } else {
      // Word 8 holds the first input's C of 2, 12 the operation (1 with no eltwise_param), 16 the
      // bottom count and 88 fl_layer_out, which defaults to 16. Word 24 + 4k holds the k-th
      // fl_layer_in.
      std::map<int, int32_t> expected{{8, 2}, {12, 1}, {16, 16}, {88, 16}};
      for (int k = 0; k < 16; ++k) expected[24 + 4 * k] = k + 1;
      EXPECT_EQ(paramWords(r.network, 1), expected);
      EXPECT_EQ(outBuf(r.network, 1), (Buf{1, 1, 4, 1, 2, 3, 4}));
    }
  }
}

TEST(ConcatAndEltwise, FirstMissingBottomIsNamed) {
  for (const char* type : {"Concat", "Eltwise"}) {
    SCOPED_TRACE(type);
    const Conversion r = convert(
        std::string(kData) + "layer { name: \"j\" type: \"" + type +
        "\" bottom: \"data\" bottom: \"ghost1\" bottom: \"ghost2\" top: \"j\" "
        "quantization_param { fl_layer_in: 0 fl_layer_in: 0 fl_layer_in: 0 } }\n");
    // The first unknown bottom ends the run with status 255, so ghost2 is never reported.
    EXPECT_EQ(r.run.status, 255);
    EXPECT_NE(r.run.out.find("Could not find the requested input Data : ghost1 !!"),
              std::string::npos)
        << r.run.out;
    EXPECT_EQ(r.run.out.find("ghost2 !!"), std::string::npos);
  }
}

TEST(ConcatAndEltwise, NoBottomsGiveAnEmptyBuffer) {
  struct Case {
    const char* type;
    int code;
    int elementType;
    std::map<int, int32_t> params;
  };
  // With no bottoms, Eltwise still writes its operation word 1 and fl_layer_out 16, while Concat
  // writes no parameter words.
  const Case cases[] = {
      {"Concat", 12, 0, {}},
      {"Eltwise", 5, 1, {{12, 1}, {88, 16}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const Conversion r =
        convert(std::string(kData) + "layer { name: \"j\" type: \"" + c.type + "\" top: \"j\" }\n");
    ASSERT_EQ(r.run.status, 0) << r.run.out;
    EXPECT_EQ(recordWord(r.network, 1, 148), c.code);
    EXPECT_EQ(recordWord(r.network, 1, 152), 0);
    // The output keeps its id and element type, but both the dim count and the dims are 0.
    EXPECT_EQ(outBuf(r.network, 1), (Buf{1, c.elementType, 0, 0, 0, 0, 0}));
    EXPECT_EQ(paramWords(r.network, 1), c.params);
    const std::vector<Row> table = rows(r.run.out);
    ASSERT_EQ(table.size(), 2u);
    // All eight input columns are fillers.
    EXPECT_EQ(table[1].fillers, 8);
    EXPECT_EQ(table[1].mac, 0);
    // Entry 2, the output data layer, still reads the empty buffer.
    EXPECT_EQ(inBuf(r.network, 2, 0), outBuf(r.network, 1));
  }
}

TEST(Eltwise, OperationFractionBitsAndElementType) {
  struct Case {
    const char* what;
    std::string layer;
    std::map<int, int32_t> params;
    int elementType;
  };
  const std::string head = "layer { name: \"e\" type: \"Eltwise\" ";
  // Word 12 holds caffe's operation value: PROD is 0 and so absent, SUM is 1, MAX is 2. Words 24
  // on hold one fl_layer_in per bottom, so the third value in the MAX case is dropped. A repeated
  // bottom x counts twice.
  const Case cases[] = {
      {"three bottoms, no eltwise_param",
       head + "bottom: \"x\" bottom: \"y\" bottom: \"x\" top: \"e\" "
              "quantization_param { fl_layer_in: 5 fl_layer_in: 6 fl_layer_in: 7 } }",
       {{8, 3}, {12, 1}, {16, 3}, {24, 5}, {28, 6}, {32, 7}, {88, 16}},
       1},
      {"PROD with an unsigned output and negative input fraction bits",
       head + "bottom: \"x\" bottom: \"y\" top: \"e\" eltwise_param { operation: PROD } "
              "quantization_param { fl_layer_in: 1 fl_layer_in: -2 fl_layer_out: 9 "
              "unsigned_layer_out: true } }",
       {{8, 3}, {16, 2}, {24, 1}, {28, -2}, {88, 9}},
       0},
      {"MAX",
       head + "bottom: \"x\" bottom: \"y\" top: \"e\" eltwise_param { operation: MAX } "
              "quantization_param { fl_layer_in: 4 fl_layer_in: 4 fl_layer_in: 4 } }",
       {{8, 3}, {12, 2}, {16, 2}, {24, 4}, {28, 4}, {88, 16}},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Conversion r =
        convert("input: \"x\"\ninput_shape { dim: 2 dim: 3 dim: 4 dim: 5 }\n"
                "input: \"y\"\ninput_shape { dim: 1 dim: 1 dim: 1 dim: 1 }\n" +
                c.layer + "\n");
    ASSERT_EQ(r.run.status, 0) << r.run.out;
    EXPECT_EQ(recordWord(r.network, 2, 148), 5);
    EXPECT_EQ(paramWords(r.network, 2), c.params);
    // The second input keeps its own 1 x 1 x 1 x 1 shape; the output follows the first.
    EXPECT_EQ(inBuf(r.network, 2, 1), (Buf{1, 0, 4, 1, 1, 1, 1}));
    // Element type 0 appears only with unsigned_layer_out; otherwise it is 1.
    EXPECT_EQ(outBuf(r.network, 2), (Buf{2, c.elementType, 4, 2, 3, 4, 5}));
    const std::vector<Row> table = rows(r.run.out);
    ASSERT_EQ(table.size(), 3u);
    // The count is 2 x 3 x 4 x 5 = 120, the first input's size.
    EXPECT_EQ(table[2].mac, 120);
  }
}

TEST(Split, SharesItsInputBufferAndLeavesNoEntry) {
  // The ReLU reads a Split output, so its producer is the Split and it is
  // not folded into the convolution before it.
  const Conversion r = convert(
      "input: \"data\"\ninput_shape { dim: 1 dim: 3 dim: 8 dim: 8 }\n"
      "layer { name: \"conv\" type: \"Convolution\" bottom: \"data\" top: \"conv\" "
      "convolution_param { num_output: 4 kernel_size: 1 } "
      "quantization_param { fl_layer_in: 0 fl_layer_out: 2 } }\n"
      "layer { name: \"split\" type: \"Split\" bottom: \"conv\" top: \"s1\" top: \"s2\" }\n"
      "layer { name: \"relu\" type: \"ReLU\" bottom: \"s2\" top: \"s2\" "
      "quantization_param { quantize_layer_out: true fl_layer_out: 7 unsigned_layer_out: true } }\n"
      "layer { name: \"drop\" type: \"Dropout\" bottom: \"s1\" top: \"drop\" }\n");
  ASSERT_EQ(r.run.status, 0) << r.run.out;
  // Five entries are printed: data, conv, relu, drop and the output data layer. The Split has
  // none.
  EXPECT_NE(r.run.out.find(" Num of Layer Detected :   5 "), std::string::npos);
  EXPECT_EQ(recordWord(r.network, -1, 0), 5);
  const Buf conv{1, 1, 4, 1, 4, 8, 8};
  EXPECT_EQ(outBuf(r.network, 1), conv);
  EXPECT_EQ(recordWord(r.network, 1, 92), 0);  // no fused ReLU
  EXPECT_EQ(recordWord(r.network, 1, 76), 2);
  // Entry 2 is the ReLU (type 3). It reads the conv's buffer directly, because the Split passes
  // its input buffer through.
  EXPECT_EQ(recordWord(r.network, 2, 148), 3);
  EXPECT_EQ(inBuf(r.network, 2, 0), conv);
  // The ReLU writes a new buffer 2, and unsigned_layer_out gives element type 0.
  EXPECT_EQ(outBuf(r.network, 2), (Buf{2, 0, 4, 1, 4, 8, 8}));
  // The Dropout (type 17) reads s1, which is also the conv's buffer.
  EXPECT_EQ(recordWord(r.network, 3, 148), 17);
  EXPECT_EQ(inBuf(r.network, 3, 0), conv);
  EXPECT_EQ(outBuf(r.network, 3)[0], 3);
  EXPECT_EQ(recordWord(r.network, 4, 1056), 255);
  // The output data layer reads the two outputs that nothing else consumes.
  EXPECT_EQ(recordWord(r.network, 4, 152), 2);
  const std::vector<Row> table = rows(r.run.out);
  ASSERT_EQ(table.size(), 4u);
  // Table slots count the Split, so the ReLU is slot 3 while being network entry 2.
  EXPECT_EQ(table[2].slot, 3);
  EXPECT_EQ(table[2].name, "relu");
  EXPECT_EQ(table[3].slot, 4);
  // The Dropout's input column is the conv's buffer id 1.
  EXPECT_EQ(table[3].inIds, std::vector<int>{1});
}

TEST(Split, SixteenTopsOrNone) {
  const std::string conv =
      "layer { name: \"conv\" type: \"Convolution\" bottom: \"data\" top: \"conv\" "
      "convolution_param { num_output: 1 kernel_size: 1 } quantization_param { fl_layer_in: 0 } }\n";
  std::string tops;
  for (int k = 0; k < 16; ++k) tops += "top: \"t" + std::to_string(k) + "\" ";
  {
    SCOPED_TRACE("sixteen tops; a layer reads the last");
    const Conversion r =
        convert(std::string(kData) + conv + "layer { name: \"s\" type: \"Split\" bottom: \"conv\" " +
                tops + "}\nlayer { name: \"d\" type: \"Dropout\" bottom: \"t15\" top: \"d\" }\n");
    ASSERT_EQ(r.run.status, 0) << r.run.out;
    // t15, the last top, links to the conv's buffer.
    EXPECT_EQ(inBuf(r.network, 2, 0), outBuf(r.network, 1));
    // The Dropout's output is buffer 2, because the Split adds no buffer of its own.
    EXPECT_EQ(outBuf(r.network, 2)[0], 2);
  }
  {
    SCOPED_TRACE("no tops: the buffer it reads stays a final output");
    const Conversion r = convert(std::string(kData) + conv +
                                 "layer { name: \"s\" type: \"Split\" bottom: \"conv\" }\n");
    ASSERT_EQ(r.run.status, 0) << r.run.out;
    // Three entries: data, conv and the output data layer.
    EXPECT_EQ(recordWord(r.network, -1, 0), 3);
    // The output data layer reads only the conv's buffer.
    EXPECT_EQ(recordWord(r.network, 2, 152), 1);
    EXPECT_EQ(inBuf(r.network, 2, 0), outBuf(r.network, 1));
  }
}

TEST(NameLengths, TwoHundredFiftyFiveBytesFit) {
  const std::string input(255, 'i');
  const std::string split(255, 's');
  const std::string top(255, 't');
  const std::string concat(255, 'c');
  const Conversion r = convert(
      "input: \"" + input + "\"\ninput_shape { dim: 1 dim: 2 dim: 3 dim: 4 }\n" +
      "layer { name: \"" + split + "\" type: \"Split\" bottom: \"" + input + "\" top: \"" + top +
      "\" }\nlayer { name: \"" + concat + "\" type: \"Concat\" bottom: \"" + top + "\" top: \"" +
      concat + "\" }\n");
  ASSERT_EQ(r.run.status, 0) << r.run.out;
  // The row carries the whole 255-byte name, longer than the 30 characters that parseRow expects,
  // so it is searched for as text.
  EXPECT_NE(r.run.out.find(concat + "  1,"), std::string::npos);
  // The Concat reads input buffer 0 through the Split.
  EXPECT_EQ(inBuf(r.network, 1, 0), (Buf{0, 0, 4, 1, 2, 3, 4}));
}

struct Refusal {
  const char* what;
  std::string layers;
  std::string message;
  std::string detail;  // shows that the refusal is for the intended reason
};

TEST(MultiBuffer, RefusedDescriptions) {
  const std::string long256(256, 'n');
  const std::string values17 = repeated("fl_layer_in: 0 ", 17);
  // The limits checked are 16 bottoms or tops, names of at most 255 bytes and one fl_layer_in per
  // Eltwise bottom.
  const Refusal cases[] = {
      {"Concat with 17 bottoms",
       "layer { name: \"j\" type: \"Concat\" " + repeated("bottom: \"data\" ", 17) + "top: \"j\" }",
       "Cannot import layer j : ", "bottoms"},
      {"Eltwise with 17 bottoms",
       "layer { name: \"j\" type: \"Eltwise\" " + repeated("bottom: \"data\" ", 17) +
           "top: \"j\" quantization_param { " + values17 + "} }",
       "Cannot import layer j : ", "bottoms"},
      {"Split with 17 tops",
       "layer { name: \"s\" type: \"Split\" bottom: \"data\" " + repeated("top: \"t\" ", 17) + "}",
       "Cannot import layer s : ", "tops"},
      {"Concat without a top", "layer { name: \"j\" type: \"Concat\" bottom: \"data\" }",
       "Cannot import layer j : ", "top"},
      {"Eltwise without a top",
       "layer { name: \"j\" type: \"Eltwise\" bottom: \"data\" "
       "quantization_param { fl_layer_in: 0 } }",
       "Cannot import layer j : ", "top"},
      {"Split without a bottom", "layer { name: \"s\" type: \"Split\" top: \"t\" }",
       "Cannot import layer s : ", "bottom"},
      {"Eltwise with fewer fl_layer_in values than bottoms",
       "layer { name: \"j\" type: \"Eltwise\" bottom: \"data\" bottom: \"data\" top: \"j\" "
       "quantization_param { fl_layer_in: 3 } }",
       "Cannot import layer j : ", "fl_layer_in"},
      {"Eltwise without quantization_param",
       "layer { name: \"j\" type: \"Eltwise\" bottom: \"data\" bottom: \"data\" top: \"j\" }",
       "Cannot import layer j : ", "fl_layer_in"},
      {"layer name of 256 bytes",
       "layer { name: \"" + long256 + "\" type: \"Concat\" bottom: \"data\" top: \"j\" }",
       "Cannot import layer " + long256 + " : ", "name"},
      {"bottom name of 256 bytes",
       "layer { name: \"j\" type: \"Concat\" bottom: \"data\" bottom: \"" + long256 +
           "\" top: \"j\" }",
       "Cannot import layer j : ", "bottom"},
      {"Split top name of 256 bytes",
       "layer { name: \"s\" type: \"Split\" bottom: \"data\" top: \"t\" top: \"" + long256 + "\" }",
       "Cannot import layer s : ", "top"},
      {"Eltwise top name of 256 bytes",
       "layer { name: \"j\" type: \"Eltwise\" bottom: \"data\" top: \"" + long256 +
           "\" quantization_param { fl_layer_in: 0 } }",
       "Cannot import layer j : ", "top"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    // Each layer is appended after the 1 x 2 x 3 x 4 data input, so its bottom "data" exists.
    const Conversion r = convert(std::string(kData) + c.layers + "\n");
    expectRefusal(r, c.message, c.detail);
  }
}

}  // namespace
