#pragma once
// Shared part of the fuzz targets: each input becomes one run of the
// converter, as if the tool had been started on fresh files.

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzzing {

// Once per process: a private scratch folder (removed at exit) and standard
// output sent to /dev/null, unless ZARN_FUZZ_SHOW_OUTPUT is set in the
// environment (handy when replaying a single input).
void setUpProcess();

// Path of a file in the process's scratch folder.
std::string scratchPath(const char* name);

void writeScratchFile(const std::string& path, const uint8_t* data, size_t size);

// One run of the tool on the given Caffe files: the output files removed
// first, the C library's generator put back to its never-seeded state, then
// the converter's entry function. Returns its exit status.
int runTool(const std::string& descriptionPath, const std::string& trainedPath);

// A description exercising every translator that reads trained values, and a
// trained model whose blobs fit it exactly.
extern const char kFixedDescription[];
std::string fixedTrainedModel();

// The combined target's input: description, this separator, trained model.
extern const char kSeparator[];

}  // namespace fuzzing
