// The binary reader sizes the float arrays from the file before parsing. It
// must read exactly what a plain parse of the same bytes reads, whatever the
// layout on the wire, and must never set aside more than the file holds.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "caffe.pb.h"
#include "model_readers.h"
#include "trained_model_walk.h"
#include "test_support.h"

using testing_support::lengthField;
using testing_support::ScratchDir;
using testing_support::varint;
using testing_support::writeFile;

namespace {

// Wire-format pieces, written out by hand so that layouts a serialiser never
// produces (split or unpacked arrays, unknown fields, lying lengths) can be
// built.
std::string tag(uint32_t field, uint32_t wireType) { return varint(field << 3 | wireType); }
// A tag written in 5 bytes with bits above the low 32 set, which the parse
// drops.
std::string longTag(uint32_t field, uint32_t wireType) {
  uint64_t value = (uint64_t{0x7} << 32) | (field << 3 | wireType);
  std::string out;
  for (int i = 0; i < 5; ++i, value >>= 7)
    out.push_back(static_cast<char>((value & 0x7F) | (i < 4 ? 0x80 : 0)));
  return out;
}
std::string longTagField(uint32_t field, const std::string& payload) {
  return longTag(field, 2) + varint(payload.size()) + payload;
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

// Writes `bytes` as the trained model at `path` and reads it into `read`,
// which must then hold exactly what protobuf's own parse of the bytes holds.
// Says whether that parse succeeded, and what the read returned.
struct AsParsed {
  bool parsed;
  Read read;
};
AsParsed readAsProtobufParses(const std::string& path, const std::string& bytes,
                              caffe::NetParameter& read) {
  writeFile(path, bytes);
  caffe::NetParameter expected;
  const bool parsed = expected.ParseFromString(bytes);
  AsParsed result{parsed, readModel(path, read)};
  EXPECT_EQ(read.SerializeAsString(), expected.SerializeAsString());
  return result;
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
      {"tags of 5 bytes with bits above 32, for a layer, a blob and a run",
       longTagField(100, lengthField(1, "t") +
                             longTagField(7, longTagField(5, floatBytes({1, 2})) + longTag(5, 5) +
                                                 floatBytes({3})))},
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
    caffe::NetParameter read;
    const AsParsed r = readAsProtobufParses(dir.path("model.caffemodel"), layout.bytes, read);
    ASSERT_TRUE(r.parsed);
    EXPECT_TRUE(r.read.ok);
    EXPECT_EQ(r.read.out, "");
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
    const AsParsed r = readAsProtobufParses(dir.path("model.caffemodel"), *bytes, read);
    ASSERT_TRUE(r.parsed);
    ASSERT_TRUE(r.read.ok);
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

// A layer whose length covers its name and its blob's tag and length only:
// the blob's fields follow outside it.
std::string blobPastItsLayer(const std::string& blobFields) {
  const std::string inside = lengthField(1, "c") + tag(7, 2) + varint(blobFields.size());
  return tag(100, 2) + varint(inside.size()) + inside + blobFields;
}
// A blob whose length ends after the first of the run's values: the others
// follow outside it.
std::string runPastItsBlob(const std::string& before, const std::vector<float>& run) {
  const std::string values = floatBytes(run);
  const std::string inside = before + tag(5, 2) + varint(values.size()) + values.substr(0, 4);
  return lengthField(7, inside) + values.substr(4);
}

// Files the parse reads further than a strict reading of the wire format
// would; the walk must follow it there to find a cut run. Each holds a first
// layer of 3000 values, so that the parse's leftovers are bytes of the file
// rather than zeros, then a layer "c" whose one blob holds the runs {1, 2}
// and 24 further values.
std::vector<Layout> oddLayouts() {
  const std::string first = layer("first", blob(packed(ramp(3000))));
  const std::string runs = packed({1, 2}) + packed(ramp(24));
  return {
      {"a layer tag of 5 bytes with bits above 32",
       first + longTagField(100, lengthField(1, "c") + blob(runs))},
      {"a blob tag of 5 bytes with bits above 32", first + layer("c", longTagField(7, runs))},
      {"a blob whose length runs past its layer", first + blobPastItsLayer(runs)},
      {"a run whose length runs past its blob",
       first + layer("c", runPastItsBlob(packed({1, 2}), ramp(24)))},
  };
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
  for (size_t cut : {1, 8, 16})
    for (const Layout& odd : oddLayouts()) rows.push_back({odd.what, odd.bytes, cut, 1, 0, {1, 2}, 0});
  rows.push_back({"runs that end before the cut are kept",
                  layer("a", blob(packed({1, 2}))) +
                      layer("b", blob(packed({3})) + blob(packed({4, 5}) + doubles({6})) +
                                     lengthField(997, "an unknown field after its blobs")),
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

TEST(BinaryReaderStorage, UncutFilesKeepWhatThePlainParseReads) {
  // Where the file is whole nothing is dropped, also where the parse fails
  // anyway (a blob or a run running past its holder).
  ScratchDir dir;
  for (const Layout& odd : oddLayouts()) {
    SCOPED_TRACE(odd.what);
    caffe::NetParameter read;
    const AsParsed r = readAsProtobufParses(dir.path("model.caffemodel"), odd.bytes, read);
    EXPECT_EQ(r.read.ok, r.parsed);
    ASSERT_EQ(read.layer_size(), 2);
    ASSERT_EQ(read.layer(1).blobs_size(), 1);
    EXPECT_EQ(read.layer(1).blobs(0).data_size(), 26);
  }
}

namespace {

// The reader's parse (from a coded stream, which unlike a parse from a
// string accepts a zero tag as the end), from memory and without the walk.
bool parseAsTheReaderDoes(const std::string& bytes, caffe::NetParameter& message) {
  google::protobuf::io::ArrayInputStream raw(bytes.data(), static_cast<int>(bytes.size()));
  google::protobuf::io::CodedInputStream coded(&raw);
  return message.ParseFromCodedStream(&coded);
}

// What a read keeps must be what the file holds. Where the parse fails,
// every kept layer's name and quantization settings must be those of two
// parses of the same bytes when different bytes follow them, and every blob
// kept must hold no more than the values on which those parses agree: a
// value that the file does not hold whole changes with what follows.
void expectOnlyHeldValues(const std::string& bytes, const caffe::NetParameter& read) {
  caffe::NetParameter a;
  caffe::NetParameter b;
  parseAsTheReaderDoes(bytes + std::string(64, '\0'), a);
  parseAsTheReaderDoes(bytes + std::string(64, '\xff'), b);
  ASSERT_LE(read.layer_size(), std::min(a.layer_size(), b.layer_size()));
  for (int l = 0; l < read.layer_size(); ++l) {
    const caffe::LayerParameter& kept = read.layer(l);
    ASSERT_EQ(kept.name(), a.layer(l).name()) << "layer " << l;
    ASSERT_EQ(kept.name(), b.layer(l).name()) << "layer " << l;
    if (kept.has_quantization_param()) {
      const std::string settings = kept.quantization_param().SerializeAsString();
      ASSERT_EQ(settings, a.layer(l).quantization_param().SerializeAsString()) << "layer " << l;
      ASSERT_EQ(settings, b.layer(l).quantization_param().SerializeAsString()) << "layer " << l;
    }
    ASSERT_LE(read.layer(l).blobs_size(),
              std::min(a.layer(l).blobs_size(), b.layer(l).blobs_size()));
    for (int k = 0; k < read.layer(l).blobs_size(); ++k) {
      const auto& kept = read.layer(l).blobs(k).data();
      const auto& x = a.layer(l).blobs(k).data();
      const auto& y = b.layer(l).blobs(k).data();
      int agreed = 0;
      while (agreed < x.size() && agreed < y.size() &&
             memcmp(&x[agreed], &y[agreed], sizeof(float)) == 0)
        ++agreed;
      EXPECT_LE(kept.size(), agreed) << "layer " << l << " blob " << k;
      for (int i = 0; i < kept.size() && i < agreed; ++i)
        ASSERT_EQ(memcmp(&kept[i], &x[i], sizeof(float)), 0) << "layer " << l << " blob " << k;
    }
  }
}

// Quantization settings whose values, read from leftovers, would differ:
// fraction bits of two varint bytes and packed input fraction bits.
std::string settings(int l) {
  std::string inputBits;
  for (int i = 0; i < 3; ++i) inputBits += varint(static_cast<uint64_t>(200 + 10 * l + i));
  return lengthField(caffe::LayerParameter::kQuantizationParamFieldNumber,
                     tag(7, 0) + varint(static_cast<uint64_t>(300 + l)) + tag(5, 0) + varint(1) +
                         lengthField(6, inputBits));
}

// Models of several layers whose values are all different, longer than the
// parse's 8 KiB blocks so that its leftovers are bytes of the file: one with
// each layer's name first, as writers put it, one with its blobs, then its
// settings, then its name.
std::vector<std::string> seedModels() {
  std::string nameFirst;
  std::string nameLast;
  float next = 1;
  for (int l = 0; l < 4; ++l) {
    std::string blobs;
    for (int k = 0; k < 2; ++k) {
      std::vector<float> values(static_cast<size_t>(300 + 97 * l + 13 * k));
      for (float& v : values) v = next++;
      blobs += blob(packed(values));
    }
    const std::string name = "layer" + std::to_string(l);
    nameFirst += layer(name, blobs + settings(l));
    nameLast += lengthField(100, blobs + settings(l) + lengthField(1, name));
  }
  return {nameFirst, nameLast};
}

}  // namespace

TEST(BinaryReaderStorage, MutatedAndCutFilesKeepOnlyValuesTheyHold) {
  // Tens of thousands of files, kept in memory rather than on disk.
  const int memory = memfd_create("model.caffemodel", 0);
  ASSERT_GE(memory, 0);
  const std::string path = "/proc/self/fd/" + std::to_string(memory);
  auto rewrite = [&](const std::string& bytes) {
    ASSERT_EQ(ftruncate(memory, 0), 0);
    ASSERT_EQ(pwrite(memory, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  };
  const std::vector<std::string> seeds = seedModels();
  uint32_t state = 12345;
  auto random = [&](uint32_t bound) {
    state = state * 1103515245u + 12345u;
    return (state >> 8) % bound;
  };
  // Mutations of the seed's structure: bytes changed, a length or a tag
  // rewritten in 5 bytes with high bits set, bytes dropped or doubled.
  std::vector<std::string> files = seeds;
  for (int m = 0; m < 150; ++m) {
    std::string bytes = seeds[m % seeds.size()];
    const size_t at = random(static_cast<uint32_t>(bytes.size()));
    switch (m / 2 % 4) {
      case 0:
        bytes[at] = static_cast<char>(random(256));
        break;
      case 1:
        bytes.insert(at, 1, static_cast<char>(0x80));  // one more varint byte
        break;
      case 2:
        bytes.erase(at, 1 + random(8));
        break;
      default:
        bytes.insert(at, bytes.substr(at, 1 + random(8)));
        break;
    }
    files.push_back(bytes);
  }
  for (size_t f = 0; f < files.size(); ++f) {
    const std::string& bytes = files[f];
    // The seeds cut at every offset, each mutant at every 97th and at 20
    // offsets drawn at random.
    std::vector<size_t> cutsAt;
    for (size_t c = 0; c < bytes.size(); c += f < seeds.size() ? 1 : 97) cutsAt.push_back(c);
    for (int i = 0; i < 20; ++i) cutsAt.push_back(random(static_cast<uint32_t>(bytes.size())));
    for (size_t c : cutsAt) {
      SCOPED_TRACE("file " + std::to_string(f) + ", first " + std::to_string(c) + " bytes");
      const std::string kept = bytes.substr(0, c);
      rewrite(kept);
      caffe::NetParameter read;
      Read r = readModel(path, read);
      caffe::NetParameter plain;
      const bool parsed = parseAsTheReaderDoes(kept, plain);
      ASSERT_EQ(r.ok, parsed);
      if (parsed)
        ASSERT_EQ(read.SerializeAsString(), plain.SerializeAsString());
      else
        expectOnlyHeldValues(kept, read);
      if (HasFatalFailure()) {
        close(memory);
        return;
      }
    }
  }
  close(memory);
}

TEST(BinaryReaderStorage, TheTotalBytesLimitIsTheEndOfTheFile) {
  // Past the limit the parse reads nothing, so what it keeps of a longer
  // file must be what it keeps of the file cut at the limit: the run that
  // the limit crosses is dropped as a cut one is. The limit is given small
  // here; the real one behaves the same (see the walk's test below).
  ScratchDir dir;
  // Its second layer has its settings and its name after its blobs, so that
  // the limit also cuts those.
  const std::string bytes =
      layer("a", blob(packed({1, 2}) + packed(ramp(24)))) +
      lengthField(100, blob(packed(ramp(30))) + blob(packed({7, 8, 9})) +
                           lengthField(caffe::LayerParameter::kQuantizationParamFieldNumber,
                                       tag(7, 0) + varint(300)) +
                           lengthField(1, "b"));
  writeFile(dir.path("long.caffemodel"), bytes);
  // Below 2147483647 protobuf reports reaching the limit on standard error,
  // which it does not at that value; only standard output is compared.
  google::protobuf::LogHandler* logged = google::protobuf::SetLogHandler(nullptr);
  for (size_t limit = 0; limit <= bytes.size(); ++limit) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    writeFile(dir.path("cut.caffemodel"), bytes.substr(0, limit));
    caffe::NetParameter atLimit;
    caffe::NetParameter cut;
    testing::internal::CaptureStdout();
    const bool okAtLimit = readBinaryModelUpTo(dir.path("long.caffemodel").c_str(), &atLimit,
                                               static_cast<int>(limit));
    const std::string outAtLimit = testing::internal::GetCapturedStdout();
    Read r = readModel(dir.path("cut.caffemodel"), cut);
    EXPECT_EQ(okAtLimit, r.ok);
    EXPECT_EQ(outAtLimit, r.out);
    EXPECT_EQ(atLimit.SerializeAsString(), cut.SerializeAsString());
    if (!okAtLimit) expectOnlyHeldValues(bytes.substr(0, limit), atLimit);
  }
  google::protobuf::SetLogHandler(logged);
}

namespace {

// The start of a layer of one blob: a whole run of 3 values, then the head
// of a run of doubles whose values end at offset `runEnd` (doubles, so that
// a run ending right at the limit reserves no 2 GiB for floats).
std::string layerEndingAt(int64_t runEnd) {
  const std::string whole = packed({1, 2, 3});
  const std::string name = lengthField(1, "fc");
  auto headFor = [&](uint64_t runLength) {
    const std::string runHead = tag(8, 2) + varint(runLength);
    const uint64_t blobLength = whole.size() + runHead.size() + runLength;
    const std::string blobHead = tag(7, 2) + varint(blobLength);
    const uint64_t layerLength = name.size() + blobHead.size() + blobLength;
    // The net's name goes first: a layer starting at the file's start could
    // not reach the limit, the parse takes no length of 2^31 - 16 or more.
    return lengthField(1, std::string(64, 'n')) + tag(100, 2) + varint(layerLength) + name +
           blobHead + whole + runHead;
  };
  // The lengths' own sizes move where the values begin; this settles fast.
  uint64_t runLength = 0;
  while (headFor(runLength).size() + runLength != static_cast<uint64_t>(runEnd))
    runLength = static_cast<uint64_t>(runEnd) - headFor(runLength).size();
  return headFor(runLength);
}

WalkEnd walkFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  caffe::NetParameter net;
  const WalkEnd end = presizeTrainedModel(fd, &net);
  close(fd);
  return end;
}

}  // namespace

TEST(TrainedModelWalk, AtTheRealLimitTheRunCrossingItIsTheCutOne) {
  // Sparse files a little longer than 2 GiB, holding one layer whose second
  // run ends just past the limit of 2147483647 bytes or right at it. The walk
  // reads no value, so this takes no time and little memory.
  ScratchDir dir;
  const std::string path = dir.path("huge.caffemodel");
  for (const int64_t fileSize : {kTotalBytesLimit + 8, kTotalBytesLimit + 4096}) {
    SCOPED_TRACE("file of " + std::to_string(fileSize) + " bytes");
    writeFile(path, layerEndingAt(kTotalBytesLimit + 8));
    ASSERT_EQ(truncate(path.c_str(), fileSize), 0);
    const WalkEnd cut = walkFile(path);
    EXPECT_FALSE(cut.clean);
    EXPECT_EQ(cut.layers, 1);
    EXPECT_TRUE(cut.inLayer);
    EXPECT_EQ(cut.blobs, 1);
    EXPECT_TRUE(cut.inBlob);
    EXPECT_EQ(cut.wholeData, 3);
    EXPECT_EQ(cut.wholeDoubleData, 0);

    writeFile(path, layerEndingAt(kTotalBytesLimit));
    ASSERT_EQ(truncate(path.c_str(), fileSize), 0);
    const WalkEnd whole = walkFile(path);
    EXPECT_TRUE(whole.clean);
    EXPECT_EQ(whole.layers, 1);
    EXPECT_FALSE(whole.inLayer);
  }
}

namespace {

// A first layer of 3000 values whose bytes at offset 8192 are `leftovers`.
// In a file shorter than 16 KiB that is where the parse's last 8 KiB block
// begins, and a field that the end of the file cuts is completed from there.
std::string firstLayerLeaving(const std::string& leftovers) {
  std::string bytes = layer("first", blob(packed(ramp(3000))));
  bytes.replace(8192, leftovers.size(), leftovers);
  return bytes;
}

struct MadeUp {
  const char* what;
  std::string leftovers;  // what the parse would complete the cut field from
  std::string whole;      // the second layer whole, holding what they would make up
  std::string cut;        // the second layer as the cut file holds it
  bool layerKept;         // whether the cut file keeps that layer, blobs {1, 2} and all
};

std::vector<MadeUp> madeUpNamesAndSettings() {
  constexpr uint32_t kSettings = caffe::LayerParameter::kQuantizationParamFieldNumber;
  const std::string values = blob(packed({1, 2}));
  const std::string fractionBits = lengthField(kSettings, tag(7, 0) + varint(300));
  const std::string name = lengthField(1, "conv2");
  const std::string nameFirst = layer("conv2", values);
  const std::string nameLastFields = values + name;
  const std::string nameLast = lengthField(100, nameLastFields);
  const std::string withSettings = layer("c", values + fractionBits);
  // Entries that hold the name last, cut before it: the parse would give the
  // layer no name, or one made up from the leftovers.
  const std::string entryTag = tag(100, 2);
  const char lengthByte = static_cast<char>(0x80 | nameLastFields.size());  // of two
  const std::string settingsFirst = lengthField(100, fractionBits + values + name);
  const std::string unknownLast = layer("c", values + lengthField(997, "opaque"));
  return {
      {"a name cut one byte in, written first", "onv2", nameFirst,
       nameFirst.substr(0, nameFirst.find("conv2") + 1), false},
      {"a name cut one byte short, written after the blobs", "2", nameLast,
       nameLast.substr(0, nameLast.size() - 1), false},
      {"a tag cut in a byte that could begin the name's tag", std::string("\0\5conv2", 7),
       lengthField(100, lengthField(1, "c") + values + std::string("\x8a\0", 2) + varint(5) +
                            "conv2"),
       lengthField(100, lengthField(1, "c") + values + "\x8a"), false},
      {"settings cut inside their fraction bits", "\x02", withSettings,
       withSettings.substr(0, withSettings.size() - 1), true},
      {"settings whose length ends at the end, their fraction bits running past it", "\x02",
       withSettings, layer("c", values + lengthField(kSettings, tag(7, 0) + "\xac")), true},
      {"a tag cut in a byte that could begin the settings' tag", "\x09\x03\x38\xac\x02",
       withSettings, layer("c", values + "\x9a"), true},
      {"a layer entry cut in its tag", nameLast.substr(1), nameLast, nameLast.substr(0, 1), false},
      {"a layer entry cut right after its tag", nameLast.substr(2), nameLast, entryTag, false},
      {"a layer entry cut inside its length", std::string(1, '\0') + nameLastFields,
       entryTag + lengthByte + '\0' + nameLastFields, entryTag + lengthByte, false},
      {"a layer entry cut right after its length", nameLastFields, nameLast,
       nameLast.substr(0, nameLast.size() - nameLastFields.size()), false},
      {"whole blobs, cut before the name", name, nameLast,
       nameLast.substr(0, nameLast.size() - name.size()), false},
      {"whole settings and blobs, cut before the name", name, settingsFirst,
       settingsFirst.substr(0, settingsFirst.size() - name.size()), false},
      {"a whole name, cut inside a later unknown field", "que", unknownLast,
       unknownLast.substr(0, unknownLast.size() - 3), true},
  };
}

}  // namespace

TEST(BinaryReaderStorage, NamesAndSettingsTheEndCutsAreNotUsed) {
  // Each cut file is followed by leftovers that would complete it into the
  // whole one: a name that the description has, or fraction bits of 300. A
  // layer cut before any whole name is dropped too: the file never says its
  // name, not even that it has none.
  ScratchDir dir;
  for (const MadeUp& row : madeUpNamesAndSettings()) {
    SCOPED_TRACE(row.what);
    const std::string first = firstLayerLeaving(row.leftovers);
    caffe::NetParameter whole;
    const AsParsed w = readAsProtobufParses(dir.path("whole.caffemodel"), first + row.whole, whole);
    ASSERT_TRUE(w.parsed);
    EXPECT_TRUE(w.read.ok);

    const std::string cutBytes = first + row.cut;
    ASSERT_LT(cutBytes.size(), 16384u);
    writeFile(dir.path("cut.caffemodel"), cutBytes);
    caffe::NetParameter cut;
    Read r = readModel(dir.path("cut.caffemodel"), cut);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.out, "ERROR: Reading binary proto file\n");
    EXPECT_EQ(cut.layer_size(), row.layerKept ? 2 : 1);
    if (cut.layer_size() != (row.layerKept ? 2 : 1)) continue;  // each row on its own
    EXPECT_EQ(cut.layer(0).name(), "first");
    if (!row.layerKept) continue;
    EXPECT_EQ(cut.layer(1).name(), "c");
    EXPECT_FALSE(cut.layer(1).has_quantization_param());
    ASSERT_EQ(cut.layer(1).blobs_size(), 1);
    EXPECT_EQ(cut.layer(1).blobs(0).data_size(), 2);
  }
}

TEST(BinaryReaderStorage, ALayerWhoseNameTheParseFailsInIsDropped) {
  // Protobuf marks a name as read before it reads the name's length, so a
  // parse failing there leaves the layer an empty name, or one made of the
  // bytes after its entry: here the name of another layer.
  ScratchDir dir;
  const std::string first = layer("first", blob(packed({1, 2})));
  const std::string values = blob(packed({3}));
  const struct {
    const char* what;
    std::string second;
  } rows[] = {
      {"a malformed name length", lengthField(100, values + "\x0a\xff\xff\xff\xff\x0f")},
      {"a name running past its entry", lengthField(100, values + "\x0a\x05") + "conv2"},
      {"a second name running past its entry",
       lengthField(100, lengthField(1, "c") + values + "\x0a\x05") + "conv2"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    writeFile(dir.path("model.caffemodel"), first + row.second);
    caffe::NetParameter read;
    const Read r = readModel(dir.path("model.caffemodel"), read);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(read.layer_size(), 1);
    if (read.layer_size() < 1) continue;  // each row on its own
    EXPECT_EQ(read.layer(0).name(), "first");
    EXPECT_EQ(read.layer(0).blobs_size(), 1);
  }
}

namespace {

// Writes a sparse file of exactly `size` bytes: `head`, then top-level names
// of about 1 MiB each up to the end, whose bytes are holes. Each name
// replaces the last, so the parse never holds more than one.
void writePaddedModel(const std::string& path, const std::string& head, int64_t size) {
  constexpr int64_t kNameLength = (int64_t{1} << 20) - 1000;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  int64_t at = static_cast<int64_t>(head.size());
  while (at < size) {
    // The last name takes the rest: between one and two names' worth, whose
    // length still fits the same three varint bytes.
    const int64_t rest = size - at;
    const int64_t length = rest < 2 * (kNameLength + 4) ? rest - 4 : kNameLength;
    const std::string fieldHead = tag(1, 2) + varint(static_cast<uint64_t>(length));
    ASSERT_EQ(fieldHead.size(), 4u);
    ASSERT_EQ(pwrite(fd, fieldHead.data(), fieldHead.size(), at), 4);
    at += 4 + length;
  }
  ASSERT_EQ(at, size);
  ASSERT_EQ(ftruncate(fd, size), 0);
  close(fd);
}

struct Logged {
  bool ok;
  std::string out;
  std::string err;
  int layers;
};

Logged readLogged(const std::string& path) {
  caffe::NetParameter read;
  testing::internal::CaptureStderr();
  Read r = readModel(path, read);
  Logged logged{r.ok, r.out, testing::internal::GetCapturedStderr(), read.layer_size()};
  return logged;
}

}  // namespace

TEST(BinaryReaderStorage, AtTheLimitAMissingRequiredFieldIsReportedAsBelowIt) {
  // A trained layer with a class mapping that lacks its required `dst`, in
  // a file ending at byte 2147483647. There protobuf's parse stops on a
  // failed check of its own before it looks at required fields; the reader
  // must not take that for a success, and must report it as protobuf does
  // for any shorter file, this layer alone included.
  ScratchDir dir;
  const std::string path = dir.path("huge.caffemodel");
  auto mapping = [](bool complete) {
    const std::string classMapping = tag(1, 0) + varint(3) + (complete ? tag(2, 0) + varint(4) : "");
    return layer("detect", lengthField(caffe::LayerParameter::kDetectnetGroundtruthParamFieldNumber,
                                       lengthField(13, classMapping)));
  };
  const std::string missingField =
      "missing required fields: layer[0].detectnet_groundtruth_param.object_class[0].dst\n";

  writeFile(path, mapping(false));
  const Logged below = readLogged(path);
  EXPECT_FALSE(below.ok);
  EXPECT_EQ(below.out, "ERROR: Reading binary proto file\n");
  ASSERT_GE(below.err.size(), missingField.size());
  EXPECT_EQ(below.err.substr(below.err.size() - missingField.size()), missingField);

  writePaddedModel(path, mapping(false), kTotalBytesLimit);
  const Logged at = readLogged(path);
  EXPECT_FALSE(at.ok);
  EXPECT_EQ(at.out, "ERROR: Reading binary proto file\n");
  // Protobuf's failed check, then the same line as below the limit.
  EXPECT_NE(at.err.find("CHECK failed"), std::string::npos) << at.err;
  ASSERT_GE(at.err.size(), below.err.size());
  EXPECT_EQ(at.err.substr(at.err.size() - below.err.size()), below.err);
  EXPECT_EQ(at.layers, 1);

  writePaddedModel(path, mapping(true), kTotalBytesLimit);
  const Logged complete = readLogged(path);
  EXPECT_TRUE(complete.ok);
  EXPECT_EQ(complete.out, "");
  EXPECT_EQ(complete.layers, 1);
}
