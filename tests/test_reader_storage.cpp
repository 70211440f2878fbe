// The binary reader sizes the float arrays from the file before parsing. It
// must read exactly what a plain parse of the same bytes reads, whatever the
// layout on the wire, and must never set aside more than the file holds.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "caffe.pb.h"
#include "model_readers.h"
#include "test_support.h"

using testing_support::ScratchDir;
using testing_support::writeFile;

namespace {

// Wire-format pieces, written out by hand so that layouts a serialiser never
// produces (split or unpacked arrays, unknown fields, lying lengths) can be
// built.
std::string varint(uint64_t value) {
  std::string out;
  do {
    uint8_t b = value & 0x7F;
    value >>= 7;
    if (value != 0) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (value != 0);
  return out;
}
std::string tag(uint32_t field, uint32_t wireType) { return varint(field << 3 | wireType); }
std::string lengthField(uint32_t field, const std::string& payload) {
  return tag(field, 2) + varint(payload.size()) + payload;
}
std::string floatBytes(const std::vector<float>& values) {
  std::string out(values.size() * sizeof(float), '\0');
  if (!values.empty()) memcpy(&out[0], values.data(), out.size());
  return out;
}
std::string packed(const std::vector<float>& values) { return lengthField(5, floatBytes(values)); }
std::string unpacked(float value) { return tag(5, 5) + floatBytes({value}); }
std::string unknownFields() {
  return tag(999, 0) + varint(300) + tag(998, 1) + std::string(8, 'x') +
         lengthField(997, "opaque") + tag(996, 5) + std::string(4, 'y');
}
std::string blob(const std::string& fields) { return lengthField(7, fields); }
std::string layer(const std::string& name, const std::string& fields) {
  return lengthField(100, lengthField(1, name) + fields);
}

std::vector<float> ramp(int count) {
  std::vector<float> values(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) values[static_cast<size_t>(i)] = 0.25f * static_cast<float>(i);
  return values;
}

struct Read {
  bool ok;
  std::string out;
};

Read readModel(const std::string& path, caffe::NetParameter& message) {
  testing::internal::CaptureStdout();
  Read r;
  r.ok = readBinaryModel(path.c_str(), &message);
  r.out = testing::internal::GetCapturedStdout();
  return r;
}

struct Layout {
  const char* what;
  std::string bytes;
};

std::vector<Layout> layouts() {
  const std::string big = floatBytes(ramp(100003));
  return {
      {"one large packed array", layer("fc", blob(lengthField(5, big)))},
      {"array split over several fields",
       layer("conv", blob(packed({1, 2, 3}) + lengthField(7, varint(8) + varint(6)) +
                          packed(ramp(5000)) + packed({}) + packed({4})))},
      {"unpacked values mixed with packed ones",
       layer("bias", blob(unpacked(0.5f) + packed({1, 2}) + unpacked(-2.0f)))},
      {"unknown fields at every level",
       unknownFields() + layer("a", unknownFields() + blob(unknownFields() + packed({1, 2})) +
                                        unknownFields())},
      {"layers without blobs, empty blobs and double values",
       lengthField(1, "net") + layer("relu", "") +
           layer("bn", blob("") + blob(lengthField(8, std::string(16, '\0'))) +
                           blob(packed({7, 8, 9})))},
      {"old-style layers",
       lengthField(2, lengthField(4, "old") + lengthField(6, packed({1, 2, 3, 4}))) +
           layer("new", blob(packed({5})))},
      {"several layers of several blobs",
       layer("c1", blob(packed(ramp(3000))) + blob(packed(ramp(30)))) +
           layer("c2", blob(packed(ramp(70000))) + blob(packed(ramp(64))))},
  };
}

}  // namespace

TEST(BinaryReaderStorage, ReadsEveryLayoutAsAPlainParseDoes) {
  ScratchDir dir;
  for (const Layout& layout : layouts()) {
    SCOPED_TRACE(layout.what);
    writeFile(dir.path("model.caffemodel"), layout.bytes);
    caffe::NetParameter expected;
    ASSERT_TRUE(expected.ParseFromString(layout.bytes));
    caffe::NetParameter read;
    Read r = readModel(dir.path("model.caffemodel"), read);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read.SerializeAsString(), expected.SerializeAsString());
  }
}

TEST(BinaryReaderStorage, LargeArraysAreFilledInStorageOfTheirExactSize) {
  // Growing by doubling while the blocks arrive never ends at exactly the
  // value count, so an exact capacity shows that the parse filled storage
  // sized beforehand.
  ScratchDir dir;
  const int counts[] = {100003, 70001, 5003};
  std::string bytes;
  for (int count : counts) bytes += layer("l", blob(packed(ramp(count))));
  writeFile(dir.path("model.caffemodel"), bytes);
  caffe::NetParameter read;
  ASSERT_TRUE(readModel(dir.path("model.caffemodel"), read).ok);
  ASSERT_EQ(read.layer_size(), 3);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(read.layer(i).blobs_size(), 1);
    EXPECT_EQ(read.layer(i).blobs(0).data_size(), counts[i]);
    EXPECT_EQ(read.layer(i).blobs(0).data().Capacity(), counts[i]);
  }
}

TEST(BinaryReaderStorage, LengthsBeyondTheFileReserveNothing) {
  ScratchDir dir;
  const std::string shortData = floatBytes(ramp(25));
  struct Lie {
    const char* what;
    std::string bytes;
  } lies[] = {
      {"array longer than the file, inside messages that say so too",
       tag(100, 2) + varint((1u << 30) + 20) + tag(7, 2) + varint((1u << 30) + 10) + tag(5, 2) +
           varint(1u << 30) + shortData},
      {"array longer than the blob it is in",
       lengthField(100, lengthField(7, tag(5, 2) + varint(1u << 30) + shortData))},
      {"blob longer than its layer", lengthField(100, tag(7, 2) + varint(1u << 30) + packed(ramp(25)))},
      {"layer longer than the file", tag(100, 2) + varint(1u << 30) + blob(packed(ramp(25)))},
  };
  for (const Lie& lie : lies) {
    SCOPED_TRACE(lie.what);
    writeFile(dir.path("model.caffemodel"), lie.bytes);
    caffe::NetParameter read;
    Read r = readModel(dir.path("model.caffemodel"), read);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.out, "ERROR: Reading binary proto file\n");
    // Whatever the parse kept is held in storage the file could fill.
    for (const caffe::LayerParameter& l : read.layer())
      for (const caffe::BlobProto& b : l.blobs()) EXPECT_LT(b.data().Capacity(), 1000);
  }
}

TEST(BinaryReaderStorage, ReadingAgainReplacesWhatTheMessageHeld) {
  ScratchDir dir;
  const std::string large = layer("a", blob(packed(ramp(50000)))) + layer("b", blob(packed({1})));
  const std::string small = layer("x", blob(packed({2, 3})) + blob(packed(ramp(90000))));
  caffe::NetParameter read;
  for (const std::string* bytes : {&large, &small, &large}) {
    writeFile(dir.path("model.caffemodel"), *bytes);
    caffe::NetParameter expected;
    ASSERT_TRUE(expected.ParseFromString(*bytes));
    ASSERT_TRUE(readModel(dir.path("model.caffemodel"), read).ok);
    EXPECT_EQ(read.SerializeAsString(), expected.SerializeAsString());
  }
}

TEST(BinaryReaderStorage, InputThatCannotBeReadAheadStillReads) {
  // A pipe has no offsets to read ahead at; the parse reads it unaided.
  ScratchDir dir;
  const std::string path = dir.path("model.pipe");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  const std::string bytes = layer("fc", blob(packed(ramp(20000))) + blob(packed({1, 2})));
  std::thread writer([&] {
    const int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0) return;
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(fd);
  });
  caffe::NetParameter read;
  Read r = readModel(path, read);
  writer.join();
  caffe::NetParameter expected;
  ASSERT_TRUE(expected.ParseFromString(bytes));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(read.SerializeAsString(), expected.SerializeAsString());
}

namespace {

std::string doubles(const std::vector<double>& values) {
  std::string out(values.size() * sizeof(double), '\0');
  if (!values.empty()) memcpy(&out[0], values.data(), out.size());
  return lengthField(8, out);
}
std::string group(uint32_t field, const std::string& fields) {
  return tag(field, 3) + fields + tag(field, 4);
}

struct Cut {
  const char* what;
  std::string bytes;  // the whole file, before the cut
  size_t cut;         // bytes taken off its end
  int layer;          // the blob whose values are checked
  int blob;
  std::vector<float> data;  // what must be left of them
  int doubleData;
};

std::vector<Cut> cuts() {
  const std::string twoRuns = layer("c", blob(packed({1, 2, 3}) + packed(ramp(24))));
  std::vector<Cut> rows;
  for (size_t cut : {1, 4, 5, 16, 17, 90})
    rows.push_back({"a run cut short, after a whole one", twoRuns, cut, 0, 0, {1, 2, 3}, 0});
  rows.push_back({"inside the length of a run",
                  layer("c", blob(packed({1, 2}) + tag(5, 2) + varint(260))), 1, 0, 0, {1, 2}, 0});
  rows.push_back({"inside an unpacked value",
                  layer("c", blob(packed({1, 2}) + unpacked(0.5f))), 1, 0, 0, {1, 2}, 0});
  rows.push_back({"a run of doubles",
                  layer("c", blob(packed({1, 2}) + doubles({1.5, 2.5, 3.5}))), 3, 0, 0, {1, 2}, 0});
  rows.push_back({"after groups, which the parse skips",
                  group(61, unknownFields() + group(62, "")) +
                      layer("c", blob(group(50, unknownFields()) + packed(ramp(24)))),
                  4, 0, 0, {}, 0});
  rows.push_back({"an old-style layer",
                  lengthField(2, lengthField(4, "old") + lengthField(6, packed(ramp(24)))), 4, 0,
                  0, {}, 0});
  rows.push_back({"runs that end before the cut are kept",
                  layer("a", blob(packed({1, 2}))) +
                      layer("b", blob(packed({3})) + blob(packed({4, 5}) + doubles({6})) +
                                     lengthField(1, "named after its blobs")),
                  2, 1, 1, {4, 5}, 1});
  return rows;
}

}  // namespace

TEST(BinaryReaderStorage, ValuesTheFileCutsShortAreDropped) {
  ScratchDir dir;
  for (const Cut& c : cuts()) {
    SCOPED_TRACE(std::string(c.what) + ", cut " + std::to_string(c.cut));
    ASSERT_LT(c.cut, c.bytes.size());
    writeFile(dir.path("model.caffemodel"), c.bytes.substr(0, c.bytes.size() - c.cut));
    caffe::NetParameter read;
    Read r = readModel(dir.path("model.caffemodel"), read);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.out, "ERROR: Reading binary proto file\n");
    const bool legacy = read.layers_size() > 0;
    const int layers = legacy ? read.layers_size() : read.layer_size();
    ASSERT_GT(layers, c.layer);
    const auto& blobs = legacy ? read.layers(c.layer).blobs() : read.layer(c.layer).blobs();
    if (c.data.empty() && blobs.size() <= c.blob) continue;  // nothing of it was kept
    ASSERT_GT(blobs.size(), c.blob);
    const caffe::BlobProto& b = blobs.Get(c.blob);
    EXPECT_EQ(std::vector<float>(b.data().begin(), b.data().end()), c.data);
    EXPECT_EQ(b.double_data_size(), c.doubleData);
  }
}
