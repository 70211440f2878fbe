/*
 * Gives the tests scratch folders, whole-file reads and writes, trained models built or
 * hand-encoded in the protobuf wire format, and a way to run the converter as a separate process.
 * runConverter forks, points the child's standard streams at files in a private scratch folder,
 * applies the options, and execs the converter; the parent waits, then reads both files back.
 * convert chains the file helpers with runConverter. recordWord, bufAt, inBuf, outBuf and
 * paramWords read little-endian words at fixed offsets of the network file; rowMac, tableRows and
 * expectRefusal pick apart the console output.
 */
#include "test_support.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace testing_support {

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zarn-test-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in the buffer itself, so `pattern` holds the created
  // folder's name afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // Errors are ignored, so the destructor never throws while removing the folder.
  std::filesystem::remove_all(dir_, ignored);
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Checked after the write, so a failure to open and a failed write both throw.
  if (!file) throw std::runtime_error("cannot write " + path);
}

std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  // If the file cannot be read, nothing is copied and the result is an empty string.
  content << file.rdbuf();
  return content.str();
}

void writeBinaryModel(const std::string& path, const caffe::NetParameter& model) {
  writeFile(path, model.SerializeAsString());
}

// Seven bits per byte, low bits first, with the high bit set on every byte but the last. For 300:
// 0xAC, then 0x02. Zero still gives one byte, because of the do-while.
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

std::string lengthField(uint32_t field, const std::string& payload) {
  // The tag is the field number shifted left by three with wire type 2. For field 5 that is 42,
  // followed by the payload's length and the payload itself.
  return varint(field << 3 | 2) + varint(payload.size()) + payload;
}

caffe::LayerParameter* addTrainedLayer(caffe::NetParameter& model, const std::string& name,
                                       const std::vector<std::vector<float>>& blobs) {
  caffe::LayerParameter* layer = model.add_layer();
  layer->set_name(name);
  for (const auto& values : blobs) {
    caffe::BlobProto* blob = layer->add_blobs();
    for (float v : values) blob->add_data(v);
  }
  return layer;
}

namespace {

std::string drain(int fd) {
  std::string text;
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

// In the child, before exec: a write beyond the limit then fails with EFBIG
// instead of killing the process.
void applyOptions(const RunOptions& options) {
  for (const auto& [name, value] : options.environment) setenv(name.c_str(), value.c_str(), 1);
  if (options.fileSizeLimit > 0) {
    signal(SIGXFSZ, SIG_IGN);
    const rlim_t limit = static_cast<rlim_t>(options.fileSizeLimit);
    const rlimit fileSize{limit, limit};
    setrlimit(RLIMIT_FSIZE, &fileSize);
  }
}

}  // namespace

RunResult runConverter(const std::vector<std::string>& args, const RunOptions& options) {
  // Output goes to files rather than pipes. The parent waits for the child before reading, so a
  // pipe could fill and block the child.
  ScratchDir capture;
  const std::string outPath = capture.path("stdout");
  const std::string errPath = capture.path("stderr");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Standard input comes from /dev/null, so the converter cannot wait on the test's input.
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // Runs after the redirects and only in the child, so the limits and environment never touch
    // the test process.
    applyOptions(options);
    std::vector<char*> argv;
    std::string program = ZARN_CONVERTER_PATH;
    argv.push_back(program.data());
    // execv needs non-const char pointers, so the arguments are copied into strings the child
    // owns.
    std::vector<std::string> copies(args);
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only if execv fails. _exit skips the parent's exit handlers, and the status reads as
    // 127.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  RunResult result;
  // A process killed by a signal reports 128 plus the signal number.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  int out = open(outPath.c_str(), O_RDONLY);
  int err = open(errPath.c_str(), O_RDONLY);
  result.out = drain(out);
  result.err = drain(err);
  close(out);
  close(err);
  return result;
}

Conversion convert(const std::string& description, const caffe::NetParameter& trained) {
  ScratchDir dir;
  writeFile(dir.path("net.prototxt"), description);
  writeBinaryModel(dir.path("model.caffemodel"), trained);
  Conversion c;
  c.run = runConverter({dir.path("net.prototxt"), dir.path("model.caffemodel"),
                        dir.path("out.zarnnet"), dir.path("out.zarnmodel")});
  c.network = readFile(dir.path("out.zarnnet"));
  c.model = readFile(dir.path("out.zarnmodel"));
  return c;
}

Conversion convert(const std::string& description) {
  return convert(description, caffe::NetParameter());
}

int32_t recordWord(const std::string& network, int entry, int byteOffset) {
  // Entry k starts at byte 20 + 1064·k. For entry 1 at offset 8, the word starts at byte 1092, and
  // its bytes are assembled from the highest down.
  const size_t at = entry < 0 ? static_cast<size_t>(byteOffset)
                              : 20 + 1064 * static_cast<size_t>(entry) + byteOffset;
  if (at + 4 > network.size()) throw std::out_of_range("offset beyond the network file");
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(network[at + i]);
  return static_cast<int32_t>(v);
}

Buf bufAt(const std::string& network, int entry, int byteOffset) {
  Buf b{};
  // Seven consecutive words, 28 bytes in all, starting at byteOffset.
  for (int i = 0; i < 7; ++i) b[i] = recordWord(network, entry, byteOffset + 4 * i);
  return b;
}

Buf inBuf(const std::string& network, int entry, int k) {
  // Input k starts at offset 160 + 28·k; for k = 2 that is 216.
  return bufAt(network, entry, 160 + 28 * k);
}

Buf outBuf(const std::string& network, int entry) { return bufAt(network, entry, 608); }

std::map<int, int32_t> paramWords(const std::string& network, int entry) {
  std::map<int, int32_t> words;
  // Scans the 37 words at offsets 0 to 144 and keeps only the non-zero ones.
  for (int offset = 0; offset < 148; offset += 4) {
    const int32_t v = recordWord(network, entry, offset);
    if (v != 0) words[offset] = v;
  }
  return words;
}

long long rowMac(const std::string& row) {
  // Takes the field between the last two commas. For a row ending ",512,x", it returns 512.
  const size_t last = row.rfind(',');
  const size_t before = row.rfind(',', last - 1);
  return std::stoll(row.substr(before + 1, last - before - 1));
}

void expectRefusal(const Conversion& r, const std::string& message, const std::string& detail) {
  EXPECT_EQ(r.run.status, 255);
  const size_t at = r.run.out.find(message);
  ASSERT_NE(at, std::string::npos) << r.run.out;
  // The detail is searched only after the end of the message, so it must follow it.
  EXPECT_NE(r.run.out.find(detail, at + message.size()), std::string::npos) << r.run.out;
  EXPECT_TRUE(tableRows(r.run.out).empty());
}

std::vector<std::string> tableRows(const std::string& out) {
  std::vector<std::string> rows;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // A table row has a comma at index 3, after a three-character index, and contains "ZARN_".
    if (line.size() > 4 && line[3] == ',' && line.find("ZARN_") != std::string::npos)
      rows.push_back(line);
  }
  return rows;
}

}  // namespace testing_support
