// The two model-file readers: what they return, what they print on each
// stream, and what the message holds afterwards.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "caffe.pb.h"
#include "model_readers.h"
#include "test_support.h"

using testing_support::ScratchDir;
using testing_support::writeFile;

namespace {

struct Captured {
  bool ok;
  std::string out;
  std::string err;
};

// Starts capturing both standard streams, runs the text reader, then collects what it printed, so
// each test can check the return value and every byte written to stdout and stderr separately.
Captured readText(const std::string& path, caffe::NetParameter& message) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Captured c;
  c.ok = readTextModel(path.c_str(), &message);
  c.err = testing::internal::GetCapturedStderr();
  c.out = testing::internal::GetCapturedStdout();
  return c;
}

// The same capture as readText, around the binary reader.
Captured readBinary(const std::string& path, caffe::NetParameter& message) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Captured c;
  c.ok = readBinaryModel(path.c_str(), &message);
  c.err = testing::internal::GetCapturedStderr();
  c.out = testing::internal::GetCapturedStdout();
  return c;
}

// Counts newline characters only, so a last line without a trailing newline is not counted.
int countLines(const std::string& text) {
  int lines = 0;
  for (char ch : text) lines += ch == '\n';
  return lines;
}

const char kTextFailure[] = "ERROR: Reading text proto file\n";
const char kBinaryFailure[] = "ERROR: Reading binary proto file\n";

// A trained model whose last bytes lie inside a blob's packed data.
caffe::NetParameter trainedModel() {
  caffe::NetParameter model;
  model.set_name("trained");
  // One layer with one blob of four floats, so the serialized bytes end inside that blob's packed
  // data.
  testing_support::addTrainedLayer(model, "conv1", {{0.5f, -0.25f, 1.0f, 2.0f}});
  return model;
}

}  // namespace

TEST(TextReader, MisspeltFieldOnLineThreeFailsKeepingEarlierFields) {
  ScratchDir dir;
  writeFile(dir.path("net.prototxt"),
            "name: \"tiny\"\n"
            "input: \"data\"\n"
            "inptu_shape { dim: 1 }\n"
            "layer { name: \"late\" type: \"Dropout\" }\n");
  caffe::NetParameter net;
  Captured c = readText(dir.path("net.prototxt"), net);

  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.out, kTextFailure);
  // The whole diagnostic must fit on a single line of standard error.
  EXPECT_EQ(countLines(c.err), 1) << c.err;
  EXPECT_NE(c.err.find("caffe.NetParameter: 3:"), std::string::npos) << c.err;
  EXPECT_NE(c.err.find("inptu_shape"), std::string::npos) << c.err;
  // Fields on lines one and two were parsed before the misspelt name on line three stopped the
  // reader.
  EXPECT_EQ(net.name(), "tiny");
  ASSERT_EQ(net.input_size(), 1);
  EXPECT_EQ(net.input(0), "data");
  EXPECT_EQ(net.layer_size(), 0) << "nothing after the error is read";
}

// Which descriptions the text form accepts: singular fields at most once,
// repeated ones any number of times, only declared names.
struct TextCase {
  const char* what;
  const char* text;
  bool accepted;
  int errorLine;  // line named on standard error when rejected
};

class TextForms : public testing::TestWithParam<TextCase> {};

// Accepted cases must print nothing on either stream. Rejected ones must print the text failure
// line on stdout and name tc.errorLine on stderr in the form "caffe.NetParameter: <line>:".
TEST_P(TextForms, AcceptOrRejectWithTheLine) {
  const TextCase& tc = GetParam();
  ScratchDir dir;
  writeFile(dir.path("net.prototxt"), tc.text);
  caffe::NetParameter net;
  Captured c = readText(dir.path("net.prototxt"), net);
  EXPECT_EQ(c.ok, tc.accepted) << c.err;
  if (tc.accepted) {
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(c.err, "");
  } else {
    EXPECT_EQ(c.out, kTextFailure);
    EXPECT_NE(c.err.find("caffe.NetParameter: " + std::to_string(tc.errorLine) + ":"),
              std::string::npos)
        << c.err;
  }
}

// The name generator uses each case's `what` as the test name, so those strings must be unique and
// valid identifiers.
INSTANTIATE_TEST_SUITE_P(
    Descriptions, TextForms,
    testing::Values(
        TextCase{"NameTwice", "name: \"a\"\nname: \"b\"\n", false, 2},
        TextCase{"RepeatedLayersAndBottoms",
                 "layer { name: \"x\" bottom: \"a\" bottom: \"b\" }\n"
                 "layer { name: \"y\" bottom: \"a\" bottom: \"a\" bottom: \"a\" }\n",
                 true, 0},
        TextCase{"UnknownEnumValue",
                 "layer {\n  name: \"p\"\n  pooling_param { pool: MAXIMUM }\n}\n", false, 3}),
    [](const testing::TestParamInfo<TextCase>& info) { return std::string(info.param.what); });

// Dropping the last two bytes leaves the final packed value incomplete. The reader fails but keeps
// the name, which was decoded before the cut.
TEST(BinaryReader, CutInsideAValueFailsWithOnlyTheReadersLine) {
  ScratchDir dir;
  const std::string bytes = trainedModel().SerializeAsString();
  writeFile(dir.path("cut.caffemodel"), bytes.substr(0, bytes.size() - 2));
  caffe::NetParameter model;
  Captured c = readBinary(dir.path("cut.caffemodel"), model);
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.out, kBinaryFailure);
  EXPECT_EQ(c.err, "");
  EXPECT_EQ(model.name(), "trained") << "the fields before the cut stay";
}

TEST(BinaryReader, CutBetweenTwoFieldsSucceedsSilently) {
  ScratchDir dir;
  caffe::NetParameter nameOnly;
  nameOnly.set_name("trained");
  const std::string bytes = trainedModel().SerializeAsString();
  const std::string head = nameOnly.SerializeAsString();
  // Guards the test's premise: the name-only serialization must be a byte-for-byte prefix of the
  // full model, so the file ends exactly on a field boundary.
  ASSERT_EQ(bytes.compare(0, head.size(), head), 0) << "the name is the first field";
  writeFile(dir.path("cut.caffemodel"), head);
  caffe::NetParameter model;
  Captured c = readBinary(dir.path("cut.caffemodel"), model);
  // A file that ends between fields is a complete message, so the reader succeeds silently with
  // only the name set.
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.err, "");
  EXPECT_EQ(model.name(), "trained");
  EXPECT_EQ(model.layer_size(), 0);
}

TEST(BinaryReader, WholeModelReadsBack) {
  ScratchDir dir;
  testing_support::writeBinaryModel(dir.path("m.caffemodel"), trainedModel());
  caffe::NetParameter model;
  Captured c = readBinary(dir.path("m.caffemodel"), model);
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.out, "");
  ASSERT_EQ(model.layer_size(), 1);
  ASSERT_EQ(model.layer(0).blobs_size(), 1);
  ASSERT_EQ(model.layer(0).blobs(0).data_size(), 4);
  // Compares exactly, because -0.25 is representable in a float and survives the round trip
  // unchanged.
  EXPECT_EQ(model.layer(0).blobs(0).data(1), -0.25f);
}

// The only required fields a network reaches are those of a class mapping.
TEST(Readers, ClassMappingWithoutDstFailsInBothForms) {
  ScratchDir dir;
  writeFile(dir.path("net.prototxt"),
            "layer {\n"
            "  name: \"gt\"\n"
            "  detectnet_groundtruth_param { object_class { src: 1 } }\n"
            "}\n"
            "layer { name: \"after\" }\n");
  caffe::NetParameter net;
  // The object_class entry sets src but not dst, and dst is required.
  Captured text = readText(dir.path("net.prototxt"), net);
  EXPECT_FALSE(text.ok);
  EXPECT_EQ(text.out, kTextFailure);
  EXPECT_NE(text.err.find("layer[0].detectnet_groundtruth_param.object_class[0].dst"),
            std::string::npos)
      << text.err;
  // Unlike a syntax error, the missing required field is reported only after parsing, so both
  // layers are present.
  EXPECT_EQ(net.layer_size(), 2) << "a missing required field still reads the whole file";

  caffe::NetParameter trained;
  trained.add_layer()->mutable_detectnet_groundtruth_param()->add_object_class()->set_src(1);
  // The partial form writes the message even though dst is unset. The binary reader then reports
  // the missing field by its path.
  writeFile(dir.path("m.caffemodel"), trained.SerializePartialAsString());
  caffe::NetParameter model;
  Captured binary = readBinary(dir.path("m.caffemodel"), model);
  EXPECT_FALSE(binary.ok);
  EXPECT_EQ(binary.out, kBinaryFailure);
  EXPECT_NE(binary.err.find("caffe.NetParameter"), std::string::npos) << binary.err;
  EXPECT_NE(binary.err.find("object_class[0].dst"), std::string::npos) << binary.err;
}

// A file that cannot be opened or read is not an empty description: one
// line naming the file, then the reader's own failure line.
TEST(Readers, UnreadableFileFailsNamingTheFile) {
  ScratchDir dir;
  // A path that does not exist, and the scratch folder itself, which exists but is not a readable
  // file.
  const std::vector<std::string> paths = {dir.path("no-such-file"), dir.dir()};
  for (const std::string& path : paths) {
    for (bool binary : {false, true}) {
      SCOPED_TRACE(path + (binary ? " (binary)" : " (text)"));
      caffe::NetParameter message;
      Captured c = binary ? readBinary(path, message) : readText(path, message);
      EXPECT_FALSE(c.ok);
      ASSERT_EQ(countLines(c.out), 2) << c.out;
      // The first line, up to and including its newline; `second` is everything after it.
      const std::string first = c.out.substr(0, c.out.find('\n') + 1);
      const std::string second = c.out.substr(first.size());
      EXPECT_NE(first.find(path), std::string::npos) << first;
      EXPECT_EQ(second, binary ? kBinaryFailure : kTextFailure);
    }
  }
}

TEST(Readers, EmptyFileIsAnEmptyMessage) {
  ScratchDir dir;
  writeFile(dir.path("empty"), "");
  for (bool binary : {false, true}) {
    SCOPED_TRACE(binary ? "binary" : "text");
    caffe::NetParameter message;
    // Stale name and input are set beforehand, so the checks below prove that the reader clears
    // the message rather than leaving it untouched.
    message.set_name("stale");
    message.add_input("stale");
    Captured c = binary ? readBinary(dir.path("empty"), message)
                        : readText(dir.path("empty"), message);
    EXPECT_TRUE(c.ok);
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(c.err, "");
    EXPECT_FALSE(message.has_name());
    EXPECT_EQ(message.input_size(), 0);
    EXPECT_EQ(message.layer_size(), 0);
  }
}

// Reading again replaces what the message held; repeated fields are not
// appended to.
TEST(Readers, RereadingReplacesContent) {
  ScratchDir dir;
  writeFile(dir.path("net.prototxt"), "layer { name: \"new\" }\n");
  caffe::NetParameter fresh;
  fresh.add_layer()->set_name("new");
  testing_support::writeBinaryModel(dir.path("m.caffemodel"), fresh);
  for (bool binary : {false, true}) {
    SCOPED_TRACE(binary ? "binary" : "text");
    caffe::NetParameter message;
    // The message starts with a name and one layer. After the read, the name is gone and the
    // single layer is the file's, not appended after "old".
    message.set_name("old");
    message.add_layer()->set_name("old");
    Captured c = binary ? readBinary(dir.path("m.caffemodel"), message)
                        : readText(dir.path("net.prototxt"), message);
    EXPECT_TRUE(c.ok);
    EXPECT_FALSE(message.has_name());
    ASSERT_EQ(message.layer_size(), 1);
    EXPECT_EQ(message.layer(0).name(), "new");
  }
}
