// Fuzzes description and trained model together: the input is the
// description, the separator line, then the trained model's bytes. Without
// a separator the whole input is the description and the model is empty.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_harness.h"

namespace {
std::string descriptionPath;
std::string trainedPath;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::setUpProcess();
  descriptionPath = fuzzing::scratchPath("description.prototxt");
  trainedPath = fuzzing::scratchPath("trained.caffemodel");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* end = data + size;
  const auto* separator = reinterpret_cast<const uint8_t*>(fuzzing::kSeparator);
  const size_t separatorSize = strlen(fuzzing::kSeparator);
  const uint8_t* split = std::search(data, end, separator, separator + separatorSize);
  const uint8_t* trained = split == end ? end : split + separatorSize;
  fuzzing::writeScratchFile(descriptionPath, data, static_cast<size_t>(split - data));
  fuzzing::writeScratchFile(trainedPath, trained, static_cast<size_t>(end - trained));
  fuzzing::runTool(descriptionPath, trainedPath);
  return 0;
}
