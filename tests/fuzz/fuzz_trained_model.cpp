// Fuzzes the trained model (protobuf binary) against a fixed description
// that reads trained values in every way the translators do.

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
  descriptionPath = fuzzing::scratchPath("fixed.prototxt");
  trainedPath = fuzzing::scratchPath("trained.caffemodel");
  fuzzing::writeScratchFile(descriptionPath,
                            reinterpret_cast<const uint8_t*>(fuzzing::kFixedDescription),
                            strlen(fuzzing::kFixedDescription));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::writeScratchFile(trainedPath, data, size);
  fuzzing::runTool(descriptionPath, trainedPath);
  return 0;
}
