#pragma once
// Shared pieces of the tests: scratch folders, files, trained models built
// with the generated classes, and running the converter as a process.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "caffe.pb.h"

namespace testing_support {

// A fresh folder below the system's temporary folder, removed on destruction.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);
void writeBinaryModel(const std::string& path, const caffe::NetParameter& model);

// Pieces of the wire format, for trained models written byte by byte: a
// varint, and a length-delimited field.
std::string varint(uint64_t value);
std::string lengthField(uint32_t field, const std::string& payload);

// A trained layer named `name` with one blob per entry of `blobs`.
caffe::LayerParameter* addTrainedLayer(caffe::NetParameter& model, const std::string& name,
                                       const std::vector<std::vector<float>>& blobs);

struct RunResult {
  int status;  // exit status as the shell sees it (255 for -1)
  std::string out;
  std::string err;
};

// What the converter's process gets besides its arguments.
struct RunOptions {
  long fileSizeLimit = 0;  // RLIMIT_FSIZE in bytes, 0 for none; SIGXFSZ is then ignored
  std::map<std::string, std::string> environment;  // set on top of the inherited one
};

// Runs the converter executable with the given arguments (no program name).
RunResult runConverter(const std::vector<std::string>& args, const RunOptions& options = {});

struct Conversion {
  RunResult run;
  std::string network;  // the ZARN network file's bytes
  std::string model;    // the ZARN model file's bytes
};

// Writes the description and trained model into a scratch folder, converts
// them and reads both outputs back.
Conversion convert(const std::string& description, const caffe::NetParameter& trained);
Conversion convert(const std::string& description);  // empty trained model

// Little-endian int32 at a byte offset of the network file; `entry` counts
// from the first layer entry (byte 20), -1 addresses the header.
int32_t recordWord(const std::string& network, int entry, int byteOffset);

// One BufferDesc of the network file: dataId, elementType, dimCount, N, C,
// H, W, read at a byte offset of an entry.
using Buf = std::array<int32_t, 7>;
Buf bufAt(const std::string& network, int entry, int byteOffset);
Buf inBuf(const std::string& network, int entry, int k = 0);
Buf outBuf(const std::string& network, int entry);

// The non-zero words of an entry's parameter block by byte offset, so that a
// comparison also proves every other word 0.
std::map<int, int32_t> paramWords(const std::string& network, int entry);

// The multiply-accumulate column of a table row (its last column).
long long rowMac(const std::string& row);

// A run refused with status 255: `message` on standard output, `detail`
// after it, and no layer table printed.
void expectRefusal(const Conversion& run, const std::string& message, const std::string& detail);

// The console lines of the layer table (those starting with a slot index).
std::vector<std::string> tableRows(const std::string& out);

}  // namespace testing_support
