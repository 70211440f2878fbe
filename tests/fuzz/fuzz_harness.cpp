#include "fuzz_harness.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <google/protobuf/stubs/logging.h>

#include "caffe.pb.h"
#include "import_driver.h"

namespace fuzzing {
namespace {

std::string scratchDir;

void removeScratchDir() {
  if (scratchDir.empty()) return;
  for (const char* name : {"description.prototxt", "trained.caffemodel", "network.zarn",
                           "model.zarn", "fixed.prototxt", "fixed.caffemodel"})
    unlink(scratchPath(name).c_str());
  rmdir(scratchDir.c_str());
}

}  // namespace

void setUpProcess() {
  // Every run writes and removes files; on a memory file system that costs
  // a seventh of what it does on disk.
  const char* tmp = getenv("TMPDIR");
  struct stat shm;
  const char* base = tmp != nullptr && *tmp != '\0' ? tmp
                     : stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode) ? "/dev/shm"
                                                                           : "/tmp";
  std::string pattern = std::string(base) + "/zarn-fuzz-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    perror("mkdtemp");
    abort();
  }
  scratchDir = buffer.data();
  atexit(removeScratchDir);

  if (getenv("ZARN_FUZZ_SHOW_OUTPUT") == nullptr) {
    // Most inputs fail to parse, and protobuf reports each on standard
    // error, where the fuzzer's own reports go.
    google::protobuf::SetLogHandler(nullptr);
    fflush(stdout);
    int devNull = open("/dev/null", O_WRONLY);
    if (devNull < 0 || dup2(devNull, STDOUT_FILENO) < 0) {
      perror("/dev/null");
      abort();
    }
    close(devNull);
  }
}

std::string scratchPath(const char* name) { return scratchDir + "/" + name; }

void writeScratchFile(const std::string& path, const uint8_t* data, size_t size) {
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr || (size > 0 && fwrite(data, 1, size, file) != size) ||
      fclose(file) != 0) {
    perror(path.c_str());
    abort();
  }
}

int runTool(const std::string& descriptionPath, const std::string& trainedPath) {
  std::string program = "caffe2zarn";
  std::string description = descriptionPath;
  std::string trained = trainedPath;
  std::string network = scratchPath("network.zarn");
  std::string model = scratchPath("model.zarn");
  unlink(network.c_str());
  unlink(model.c_str());
  char* argv[] = {program.data(), description.data(), trained.data(), network.data(),
                  model.data(), nullptr};

  srand(1);
  const int status = runImport(5, argv);
  fflush(stdout);

  // What every run of the tool guarantees, whatever its input.
  if (status != 0 && status != -1) {
    fprintf(stderr, "runImport returned %d\n", status);
    abort();
  }
  struct stat info;
  if (stat(model.c_str(), &info) != 0) {
    fprintf(stderr, "the ZARN model file was not created\n");
    abort();
  }
  if (status == 0 && (stat(network.c_str(), &info) != 0 || info.st_size != 272404)) {
    fprintf(stderr, "a completed run left no 272,404-byte network file\n");
    abort();
  }
  return status;
}

const char kSeparator[] = "\n#--trained-model--\n";

const char kFixedDescription[] = R"(name: "fuzz_fixed"
input: "data"
input_shape { dim: 1 dim: 2 dim: 6 dim: 6 }
layer { name: "conv1" type: "Convolution" bottom: "data" top: "conv1"
  convolution_param { num_output: 3 kernel_size: 3 pad: 1 }
  quantization_param { fl_layer_in: 6 fl_layer_out: 5 fl_weights: 7 } }
layer { name: "relu1" type: "ReLU" bottom: "conv1" top: "conv1" }
layer { name: "up1" type: "Deconvolution" bottom: "conv1" top: "up1"
  convolution_param { num_output: 2 kernel_size: 2 stride: 2 }
  quantization_param { fl_layer_in: 5 fl_layer_out: 4 fl_weights: 8 } }
layer { name: "bias1" type: "Bias" bottom: "up1" top: "bias1" }
layer { name: "gap" type: "Pooling" bottom: "bias1" top: "gap"
  pooling_param { pool: AVE global_pooling: true }
  quantization_param { fl_layer_in: 4 fl_layer_out: 4 } }
layer { name: "fc" type: "InnerProduct" bottom: "gap" top: "fc"
  inner_product_param { num_output: 4 }
  quantization_param { fl_layer_in: 4 fl_layer_out: 3 fl_weights: 8 } }
layer { name: "prob" type: "Softmax" bottom: "fc" top: "prob" }
)";

std::string fixedTrainedModel() {
  // Blob sizes of the fixed description: conv1 3x2x3x3 + 3, up1 2x3x2x2 + 2,
  // bias1 2 channels, fc 4x2 + 4.
  struct Layer {
    const char* name;
    std::vector<int> blobSizes;
  };
  const Layer layers[] = {{"conv1", {54, 3}}, {"up1", {24, 2}}, {"bias1", {2}}, {"fc", {8, 4}}};
  caffe::NetParameter model;
  model.set_name("fuzz_fixed");
  float value = -1.0f;
  for (const Layer& spec : layers) {
    caffe::LayerParameter* layer = model.add_layer();
    layer->set_name(spec.name);
    for (int size : spec.blobSizes) {
      caffe::BlobProto* blob = layer->add_blobs();
      for (int i = 0; i < size; ++i) {
        blob->add_data(value);
        value += 0.0371f;
      }
    }
  }
  // The softmax takes its fraction bits from the producer's namesake here.
  model.mutable_layer(3)->mutable_quantization_param()->set_fl_layer_out(6);
  return model.SerializeAsString();
}

}  // namespace fuzzing

// Memory of the fuzzing processes. A description asks for model-file blocks
// of up to 2^31 values, each filled from rand when the trained model lacks
// it: a few bytes of input would cost gigabytes and minutes per run. Here
// any single allocation beyond 64 MiB fails as on a machine out of memory,
// which the tool reports and ends the run with; every path stays reachable
// with smaller blocks. The limit stays above what the fuzzer needs for
// itself and above the 50 MB that protobuf reserves at most for a declared
// string. The sanitizer's malloc returns null past the limit; its operator
// new would end the process instead of throwing std::bad_alloc, hence the
// replacements below, which allocate through its malloc so that its heap
// checks stay.
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1:max_allocation_size_mb=64";
}

namespace {

void* allocate(size_t size) {
  if (void* p = malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void* allocateAligned(size_t size, std::align_val_t alignment) {
  void* p = nullptr;
  const size_t align = std::max(static_cast<size_t>(alignment), sizeof(void*));
  if (posix_memalign(&p, align, size == 0 ? 1 : size) == 0) return p;
  throw std::bad_alloc();
}

template <typename Allocate, typename... Args>
void* orNull(Allocate allocateFunction, Args... args) noexcept {
  try {
    return allocateFunction(args...);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return orNull(allocate, size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return orNull(allocate, size);
}
void* operator new(size_t size, std::align_val_t alignment) {
  return allocateAligned(size, alignment);
}
void* operator new[](size_t size, std::align_val_t alignment) {
  return allocateAligned(size, alignment);
}
void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return orNull(allocateAligned, size, alignment);
}
void* operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return orNull(allocateAligned, size, alignment);
}
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete(void* p, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { free(p); }
