// Fuzzes the network description (protobuf text) against a fixed trained
// model whose layers fit the fixed description's.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_harness.h"

namespace {
std::string descriptionPath;
std::string trainedPath;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::setUpProcess();
  descriptionPath = fuzzing::scratchPath("description.prototxt");
  trainedPath = fuzzing::scratchPath("fixed.caffemodel");
  const std::string trained = fuzzing::fixedTrainedModel();
  fuzzing::writeScratchFile(trainedPath, reinterpret_cast<const uint8_t*>(trained.data()),
                            trained.size());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::writeScratchFile(descriptionPath, data, size);
  fuzzing::runTool(descriptionPath, trainedPath);
  return 0;
}
