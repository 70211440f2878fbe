// The converter end to end as a process: its command line, the console
// report, and the byte layout of the network file for small networks.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

using testing_support::Conversion;
using testing_support::convert;
using testing_support::readFile;
using testing_support::recordWord;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::runConverter;
using testing_support::ScratchDir;
using testing_support::tableRows;
using testing_support::writeFile;

namespace {

// 20 + 256 * kEntrySize bytes (20 + 272384 = 272404): a 20-byte header and room for 256 layer
// entries, so the file has this size whatever the network.
constexpr size_t kNetworkFileSize = 272404;
// Entries follow one another from byte 20, as entryBytes computes; every offset below is relative
// to an entry's start.
constexpr int kEntrySize = 1064;

// Byte offsets inside a layer entry.
constexpr int kLayerType = 148;
// Input and output counts read -1 in some data layers, which the tests use to tell input data
// layers from the output data layer.
constexpr int kInputCount = 152;
constexpr int kOutputCount = 156;
// Inputs and outputs each span 448 bytes, sixteen 28-byte buffer descriptors; only the first of
// each is checked as used.
constexpr int kInputs = 160;
constexpr int kOutputs = 608;
// A processing layer here has group 1, an input data layer 0 and the output data layer 255.
constexpr int kLayerGroup = 1056;
constexpr int kProcessingFlag = 1060;
// Byte offsets inside a buffer descriptor.
constexpr int kDataId = 0;
// A descriptor is 28 bytes: id, element type, dim count, then four 4-byte dims from kDims.
constexpr int kElementType = 4;
constexpr int kDimCount = 8;
constexpr int kDims = 12;

// Codes stored at kLayerType.
constexpr int kDataLayer = 0;
constexpr int kDropOutLayer = 17;

// Compared byte for byte with the converter's stdout, so its spelling and spacing must stay as
// printed.
const char kUsage[] =
    "Number of input parameters are not enough \n"
    "Usage : \n"
    " EXE \"Input Caffe Network Proto Text\" \"Input Caffe Model Bin File\" "
    "\"Output ZARN Network Bin File Name\" \"Output ZARN Model File Bin Name\"\n";

// The three total lines for a network with no MAC work; several tests require the output to end
// with them.
const char kZeroTotals[] =
    "Total Giga Macs : 0.0000\n"
    "Total Giga Macs : 0.0000 @15 fps\n"
    "Total Giga Macs : 0.0000 @30 fps\n";

// Each echoed name line carries two spaces before its line end, matching the converter's report.
std::string echo(const std::string& net, const std::string& model, const std::string& zarnNet,
                 const std::string& zarnModel) {
  return "Caffe Network File : " + net + "  \n" + "Caffe Model File   : " + model + "  \n" +
         "ZARN Network File  : " + zarnNet + "  \n" + "ZARN Model File    : " + zarnModel +
         "  \n";
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The size check comes first so that the unsigned subtraction below cannot wrap.
bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The entry index is widened to size_t before multiplying so large indices cannot overflow int;
// returns bytes [from, to) of that entry.
std::string entryBytes(const std::string& network, int entry, int from, int to) {
  return network.substr(20 + static_cast<size_t>(kEntrySize) * entry + from, to - from);
}

// Also true for an empty string.
bool allZero(const std::string& bytes) { return bytes.find_first_not_of('\0') == std::string::npos; }

// desc is the offset of a descriptor inside the entry; all four dims are read even when the dim
// count is smaller, so unused ones must read as stored.
std::vector<int> dims(const std::string& network, int entry, int desc) {
  std::vector<int> d;
  for (int k = 0; k < 4; ++k) d.push_back(recordWord(network, entry, desc + kDims + 4 * k));
  return d;
}

// Rows begin with the slot right-aligned in three characters, as in "  4,", so the first three
// characters parse as the slot.
std::vector<int> firstColumns(const std::vector<std::string>& rows) {
  std::vector<int> slots;
  for (const std::string& row : rows) slots.push_back(std::stoi(row.substr(0, 3)));
  return slots;
}

}  // namespace

// Covers zero names and three names; the converter must exit with 255, print only the usage text
// and create no output.
TEST(CommandLine, FewerThanFourNamesPrintUsageAndFail) {
  ScratchDir dir;
  const std::vector<std::vector<std::string>> argLists = {
      {},
      {dir.path("net.prototxt"), dir.path("model.caffemodel"), dir.path("out.zarnnet")},
  };
  for (const auto& args : argLists) {
    SCOPED_TRACE(std::to_string(args.size()) + " names");
    const RunResult run = runConverter(args);
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, kUsage);
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(std::filesystem::exists(dir.path("out.zarnnet"))) << "nothing is created";
  }
}

TEST(CommandLine, EchoesFourNamesAndIgnoresAFifth) {
  ScratchDir dir;
  // One input and no layers, so an empty model file still gives a successful run.
  writeFile(dir.path("net.prototxt"),
            "name: \"tiny\"\ninput: \"data\"\ninput_shape { dim: 1 dim: 1 dim: 4 dim: 4 }\n");
  writeFile(dir.path("model.caffemodel"), "");
  const RunResult run =
      runConverter({dir.path("net.prototxt"), dir.path("model.caffemodel"), dir.path("n.zarn"),
                    dir.path("m.zarn"), dir.path("fifth")});
  EXPECT_EQ(run.status, 0) << run.out;
  const std::string head = echo(dir.path("net.prototxt"), dir.path("model.caffemodel"),
                                dir.path("n.zarn"), dir.path("m.zarn")) +
                           "Name of the Network :            tiny \n"
                           "Num Inputs :               1 \n";
  // Only the report's head is compared; the table and totals that follow are checked elsewhere.
  EXPECT_EQ(run.out.substr(0, head.size()), head);
  EXPECT_FALSE(contains(run.out, "fifth"));
  EXPECT_FALSE(std::filesystem::exists(dir.path("fifth")));
  // Even a one-input network produces the full fixed-size network file.
  EXPECT_EQ(readFile(dir.path("n.zarn")).size(), kNetworkFileSize);
}

// No input is declared and the one layer has an unsupported type, so the converter assumes a
// default input of 1 x 3 x 720 x 1280 and emits only data layers.
TEST(Inputs, DefaultInputWhenTheDescriptionDeclaresNone) {
  const Conversion c = convert("layer { name: \"odd\" type: \"Foo\" }\n");
  EXPECT_EQ(c.run.status, 0) << c.run.out;
  EXPECT_FALSE(contains(c.run.out, "Name of the Network"));
  // The notice has no line end: the next output continues on its line.
  EXPECT_TRUE(contains(c.run.out,
                       "Num Inputs :               0 \n"
                       "Input layer(s) not Available.. Assuming below one Input Layer !!"
                       "Unsuported Layer Type : Foo !!!!\n"
                       " Num of Layer Detected :   1 \n"))
      << c.run.out;

  const std::vector<std::string> rows = tableRows(c.run.out);
  // The output data layer gets no table row, so two entries give one row.
  ASSERT_EQ(rows.size(), 1u) << c.run.out;
  // After the name come the entry's group, input count and output count (0, -1, 1 here, as the
  // entry words below confirm), eight input ids, the output id, input and output dims, and the MAC
  // count.
  EXPECT_EQ(rows[0],
            "  0, ZARN_DataLayer                , indata                        "
            "  0,  -1 ,  1 , "
            "  x ,  x ,  x ,  x ,  x ,  x ,  x ,  x ,"
            "  0 ,"
            "    0 ,    0 ,    0 ,    0 ,"
            "    1 ,    3 ,  720 , 1280 ,"
            "         0 ,");

  ASSERT_EQ(c.network.size(), kNetworkFileSize);
  EXPECT_EQ(recordWord(c.network, 0, kLayerType), kDataLayer);
  EXPECT_EQ(recordWord(c.network, 0, kInputCount), -1);
  EXPECT_EQ(recordWord(c.network, 0, kOutputCount), 1);
  EXPECT_EQ(recordWord(c.network, 0, kOutputs + kDataId), 0);
  EXPECT_EQ(recordWord(c.network, 0, kOutputs + kElementType), 0);
  EXPECT_EQ(recordWord(c.network, 0, kOutputs + kDimCount), 4);
  EXPECT_EQ(dims(c.network, 0, kOutputs), (std::vector<int>{1, 3, 720, 1280}));
  EXPECT_EQ(recordWord(c.network, 0, kLayerGroup), 0);
  EXPECT_EQ(recordWord(c.network, 0, kProcessingFlag), 0);
  // The word at entry -1, offset 0 is the header's layer count.
  EXPECT_EQ(recordWord(c.network, -1, 0), 2) << "the input and the output data layer";
}

// Inputs and no layers: one entry per input, then an output data layer that
// lists nothing, since input data layers never count as final outputs.
TEST(Inputs, InputsOnlyNetwork) {
  // 4294967301 is 2^32 + 5, so the stored dim is 5.
  const Conversion c = convert(
      "input: \"a\"\n"
      "input_shape { dim: 1 dim: 2 dim: 3 dim: 4 }\n"
      "input: \"b\"\n"
      "input_shape { dim: 4294967301 dim: 7 }\n");
  EXPECT_EQ(c.run.status, 0) << c.run.out;
  // Layers detected counts the two inputs but not the output data layer that follows them.
  EXPECT_TRUE(contains(c.run.out, "Num Inputs :               2 \n Num of Layer Detected :   2 \n"))
      << c.run.out;
  EXPECT_FALSE(contains(c.run.out, "Assuming"));
  EXPECT_TRUE(endsWith(c.run.out, kZeroTotals)) << c.run.out;
  EXPECT_EQ(c.model, "");

  const std::vector<std::string> rows = tableRows(c.run.out);
  ASSERT_EQ(rows.size(), 2u) << c.run.out;
  EXPECT_EQ(rows[1].substr(0, 38), "  1, ZARN_DataLayer                , b");

  ASSERT_EQ(c.network.size(), kNetworkFileSize);
  EXPECT_EQ(recordWord(c.network, 0, kOutputs + kDataId), 0);
  EXPECT_EQ(recordWord(c.network, 0, kOutputs + kDimCount), 4);
  EXPECT_EQ(dims(c.network, 0, kOutputs), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(recordWord(c.network, 1, kOutputs + kDataId), 1);
  EXPECT_EQ(recordWord(c.network, 1, kOutputs + kDimCount), 2);
  // A descriptor with two dims leaves the last two words zero.
  EXPECT_EQ(dims(c.network, 1, kOutputs), (std::vector<int>{5, 7, 0, 0}))
      << "the low 32 bits of each dim";

  EXPECT_EQ(recordWord(c.network, 2, kLayerType), kDataLayer);
  // The output data layer lists no inputs because nothing consumes a buffer besides nothing; input
  // buffers never count as final outputs.
  EXPECT_EQ(recordWord(c.network, 2, kInputCount), 0);
  EXPECT_EQ(recordWord(c.network, 2, kOutputCount), -1);
  EXPECT_EQ(recordWord(c.network, 2, kLayerGroup), 255);
  EXPECT_EQ(recordWord(c.network, 2, kProcessingFlag), 0);

  EXPECT_EQ(recordWord(c.network, -1, 0), 3);
  // Everything after the last used entry is zero up to the file's fixed size.
  EXPECT_TRUE(allZero(c.network.substr(20 + kEntrySize * 3)));
}

// Two inputs, a processing layer, a layer of unsupported type, a Split and
// a second processing layer reading the Split's output.
class SmallNetwork : public testing::Test {
 protected:
  // Converted once for the whole suite; every test reads the same shared result, so none may
  // modify it. The "relu" layer writes d1 in place, and the Split fans d1 into s1 and s2, of which
  // only s1 is read.
  static void SetUpTestSuite() {
    conversion_ = new Conversion(convert(
        "name: \"branchy\"\n"
        "input: \"a\"\n"
        "input_shape { dim: 1 dim: 1 dim: 2 dim: 2 }\n"
        "input: \"b\"\n"
        "input_shape { dim: 1 dim: 3 dim: 720 dim: 1280 }\n"
        "layer { name: \"d1\" type: \"Dropout\" bottom: \"b\" top: \"d1\" }\n"
        "layer { name: \"skip\" type: \"relu\" bottom: \"d1\" top: \"d1\" }\n"
        "layer { name: \"sp\" type: \"Split\" bottom: \"d1\" top: \"s1\" top: \"s2\" }\n"
        "layer { name: \"d2\" type: \"Dropout\" bottom: \"s1\" top: \"d2\" }\n"));
  }
  // Runs after the last test of the suite; resetting the pointer keeps a stale value from being
  // dereferenced.
  static void TearDownTestSuite() {
    delete conversion_;
    conversion_ = nullptr;
  }
  const std::string& out() const { return conversion_->run.out; }
  const std::string& network() const { return conversion_->network; }

  static Conversion* conversion_;
};

Conversion* SmallNetwork::conversion_ = nullptr;

// Each Dropout does 1 * 3 * 720 * 1280 = 2764800 MACs; two make 5529600, printed as 0.0055 Giga,
// times 15 gives 0.0829 and times 30 gives 0.1659.
TEST_F(SmallNetwork, CompletesWithTheTotalsLast) {
  EXPECT_EQ(conversion_->run.status, 0) << out();
  EXPECT_EQ(conversion_->run.err, "");
  EXPECT_TRUE(contains(out(), "Name of the Network :         branchy \nNum Inputs :               2 \n"))
      << out();
  // Two Dropout layers of 1 x 3 x 720 x 1280 each.
  EXPECT_TRUE(endsWith(out(),
                       "Total Giga Macs : 0.0055\n"
                       "Total Giga Macs : 0.0829 @15 fps\n"
                       "Total Giga Macs : 0.1659 @30 fps\n"))
      << out();
}

// The unsupported layer takes no slot and no buffer id, and the layer after
// it reads its bottom as if it were absent.
TEST_F(SmallNetwork, UnsupportedLayerLeavesNoGap) {
  EXPECT_TRUE(contains(out(), "Unsuported Layer Type : relu !!!!\n")) << out();
  // Counts a, b, d1, sp and d2; the relu layer is not counted.
  EXPECT_TRUE(contains(out(), " Num of Layer Detected :   5 \n")) << out();
  // Entry 2 is d1, reading b's buffer id 1; "a" holds id 0 and d1's output takes id 2.
  EXPECT_EQ(recordWord(network(), 2, kInputs + kDataId), 1);
  EXPECT_EQ(recordWord(network(), 2, kOutputs + kDataId), 2);
  // d2's bottom s1 resolves through the Split back to d1's buffer id 2.
  EXPECT_EQ(recordWord(network(), 3, kInputs + kDataId), 2) << "through the Split";
  EXPECT_EQ(recordWord(network(), 3, kOutputs + kDataId), 3);
}

TEST_F(SmallNetwork, SplitSlotGetsNoRowAndNoEntry) {
  const std::vector<std::string> rows = tableRows(out());
  // Slot 3 belongs to the Split, which keeps its slot number but gets neither a row nor an entry.
  EXPECT_EQ(firstColumns(rows), (std::vector<int>{0, 1, 2, 4})) << out();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[3],
            "  4, ZARN_DropOutLayer             , d2                            "
            "  1,   1 ,  1 , "
            "  2 ,  x ,  x ,  x ,  x ,  x ,  x ,  x ,"
            "  3 ,"
            "    1 ,    3 ,  720 , 1280 ,"
            "    1 ,    3 ,  720 , 1280 ,"
            "   2764800 ,");
  // Entry 3 holds d2 although d2's slot is 4.
  EXPECT_EQ(recordWord(network(), 3, kLayerType), kDropOutLayer) << "entries stay contiguous";
}

TEST_F(SmallNetwork, ProcessingEntryLayout) {
  // Entries 0 and 1 are the inputs a and b.
  const int e = 2;  // d1
  EXPECT_EQ(recordWord(network(), e, kLayerType), kDropOutLayer);
  EXPECT_EQ(recordWord(network(), e, kInputCount), 1);
  EXPECT_EQ(recordWord(network(), e, kOutputCount), 1);
  EXPECT_EQ(recordWord(network(), e, kInputs + kDimCount), 4);
  // 176 = kInputs + kDims + 4, the second dim of inputs[0].
  EXPECT_EQ(recordWord(network(), e, 176), 3) << "C of inputs[0]";
  EXPECT_EQ(dims(network(), e, kInputs), (std::vector<int>{1, 3, 720, 1280}));
  // 632 = kOutputs + kDims + 12, the fourth dim of outputs[0].
  EXPECT_EQ(recordWord(network(), e, 632), 1280) << "W of outputs[0]";
  EXPECT_EQ(recordWord(network(), e, kLayerGroup), 1);
  EXPECT_EQ(recordWord(network(), e, kProcessingFlag), 1);
  // The bytes before kLayerType hold layer parameters.
  EXPECT_TRUE(allZero(entryBytes(network(), e, 0, kLayerType))) << "a Dropout has no parameters";
  for (int entry = 0; entry < 5; ++entry) {
    SCOPED_TRACE(entry);
    // Descriptors 1 to 15 of both lists stay zero in every entry, data layers included.
    EXPECT_TRUE(allZero(entryBytes(network(), entry, kInputs + 28, kOutputs)));
    EXPECT_TRUE(allZero(entryBytes(network(), entry, kOutputs + 28, kLayerGroup)))
        << "only outputs[0] is used";
  }
}

// Only the last Dropout's output is read by no layer; the unread input "a"
// is not a final output.
TEST_F(SmallNetwork, OutputDataLayerListsTheUnreadOutputs) {
  // Entry 4 is the output data layer that follows d2's entry.
  const int e = 4;
  EXPECT_EQ(recordWord(network(), e, kLayerType), kDataLayer);
  EXPECT_EQ(recordWord(network(), e, kInputCount), 1);
  EXPECT_EQ(recordWord(network(), e, kOutputCount), -1);
  EXPECT_EQ(recordWord(network(), e, kLayerGroup), 255);
  EXPECT_EQ(recordWord(network(), e, kProcessingFlag), 0);
  // Its only input descriptor is a byte-for-byte copy of d2's output descriptor.
  EXPECT_EQ(entryBytes(network(), e, kInputs, kInputs + 28),
            entryBytes(network(), 3, kOutputs, kOutputs + 28));
  EXPECT_TRUE(allZero(entryBytes(network(), e, 0, kLayerType)));
  EXPECT_TRUE(allZero(entryBytes(network(), e, kOutputs, kLayerGroup)));
}

TEST_F(SmallNetwork, HeaderAndUnusedEntries) {
  ASSERT_EQ(network().size(), kNetworkFileSize);
  EXPECT_EQ(recordWord(network(), -1, 0), 5) << "layerCount";
  // The other four 4-byte words of the 20-byte header are checked by value only.
  EXPECT_EQ(recordWord(network(), -1, 4), 1);
  EXPECT_EQ(recordWord(network(), -1, 8), 2);
  EXPECT_EQ(recordWord(network(), -1, 12), 1);
  EXPECT_EQ(recordWord(network(), -1, 16), 1);
  // The five used entries are followed only by zero bytes.
  EXPECT_TRUE(allZero(network().substr(20 + kEntrySize * 5)));
}

// A tiny network without layers, converted with output names of the test's
// choosing.
class OutputFiles : public testing::Test {
 protected:
  // A name and no input, so the default input is assumed and no weights are needed.
  void SetUp() override {
    writeFile(net, "name: \"tiny\"\n");
    writeFile(model, "");
  }

  // Declared before net and model so it is constructed first; their initialisers call dir.path.
  ScratchDir dir;
  const std::string net = dir.path("net.prototxt");
  const std::string model = dir.path("model.caffemodel");
};

// The model file is created before anything about the network is printed;
// the network file only after the totals.
TEST_F(OutputFiles, MissingFolderIsReportedWithTheFileName) {
  // The folder is never created, so opening this path fails.
  const std::string missing = dir.path("no-such-folder/out.zarn");

  // As the fourth name the model file fails; output stops right after the echoed names and no
  // network file exists yet.
  const RunResult modelFails = runConverter({net, model, dir.path("n.zarn"), missing});
  EXPECT_EQ(modelFails.status, 255);
  EXPECT_EQ(modelFails.out, echo(net, model, dir.path("n.zarn"), missing) +
                                "Could not open " + missing + " file for writing \n");
  EXPECT_FALSE(std::filesystem::exists(dir.path("n.zarn")));

  // As the third name the network file fails only after the totals, by which time the model file
  // has been written.
  const RunResult networkFails = runConverter({net, model, missing, dir.path("m.zarn")});
  EXPECT_EQ(networkFails.status, 255);
  EXPECT_TRUE(endsWith(networkFails.out,
                       std::string(kZeroTotals) + "Could not open " + missing +
                           " file for writing \n"))
      << networkFails.out;
  EXPECT_TRUE(std::filesystem::exists(dir.path("m.zarn"))) << "the model file is complete";
}

// Some file systems report a write they could not complete only at close;
// the run must then fail instead of leaving a short file behind a success.
TEST_F(OutputFiles, FailedCloseIsReportedWithTheFileName) {
  const std::string failing = dir.path("out.fail-close");
  RunOptions options;
  // The preloaded library is expected to make closing this file fail with an I/O error, as the
  // expected message shows.
  options.environment["LD_PRELOAD"] = ZARN_FAIL_CLOSE_SHIM;
  // The sanitizer runtime insists on coming first among the loaded libraries.
  const char* asanOptions = getenv("ASAN_OPTIONS");
  // Any options the caller already set are kept and the link-order check is turned off.
  options.environment["ASAN_OPTIONS"] =
      std::string(asanOptions != nullptr ? asanOptions : "") + ":verify_asan_link_order=0";
  // Both files fail at close after the totals, so the message has the same tail for either
  // position.
  const std::string failure = std::string(kZeroTotals) + "Could not close " + failing +
                              " : Input/output error\n";

  const RunResult modelFails = runConverter({net, model, dir.path("n.zarn"), failing}, options);
  EXPECT_EQ(modelFails.status, 255);
  EXPECT_TRUE(endsWith(modelFails.out, failure)) << modelFails.out;
  EXPECT_EQ(modelFails.err, "");
  // When closing the model file fails, the network file is never created.
  EXPECT_FALSE(std::filesystem::exists(dir.path("n.zarn")));

  const RunResult networkFails = runConverter({net, model, failing, dir.path("m.zarn")}, options);
  EXPECT_EQ(networkFails.status, 255);
  EXPECT_TRUE(endsWith(networkFails.out, failure)) << networkFails.out;
  EXPECT_EQ(networkFails.err, "");
}
