#pragma once
// Writing the two ZARN files so that a file left short never passes for a
// finished one, and refusing an output that would overwrite a file the run
// reads or the other output.

#include <cstdio>
#include <memory>

// A write, flush or close of an output file that failed. The helpers below
// see only the stream; whoever opened it knows its name and reports it.
struct OutputFailure {
  enum class Step { Write, Close };
  Step step;
  int error;  // errno of the failure, 0 when a write came up short without one
};

struct FileCloser {
  void operator()(FILE* file) const { fclose(file); }
};
// Closed unchecked when a run ends early: the file is incomplete anyway.
using OutputFile = std::unique_ptr<FILE, FileCloser>;

// fwrite of `bytes` bytes; throws OutputFailure unless all of them went out.
void writeChecked(FILE* file, const void* data, size_t bytes);

// Flushes and closes the file, throwing OutputFailure when either fails.
// The stream is released before fclose, which frees it even when it fails,
// so that nothing closes it a second time.
void finishOutput(OutputFile& file);

// Prints "Could not write <file> : <reason>" or "Could not close <file> :
// <reason>" for a failure of the file of that name.
void reportOutputFailure(const OutputFailure& failure, const char* fileName);

// Runs `writing`, which returns the run's status; a failed write, flush or
// close of the named file ends it with its line and status -1.
template <typename Writing>
int reportingFailures(const char* fileName, Writing writing) {
  try {
    return writing();
  } catch (const OutputFailure& failure) {
    reportOutputFailure(failure, fileName);
    return -1;
  }
}

// The four files of a run, in command-line order.
struct RunFiles {
  const char* caffeNetwork;
  const char* caffeModel;
  const char* zarnNetwork;
  const char* zarnModel;
};

// Before either output is opened: refuses (one line, status -1) an output
// that is the same existing regular file as an input, or as the other output.
// Devices such as /dev/null are never the same file in this sense.
void refuseOutputsOverOtherFiles(const RunFiles& files);

// Right after the ZARN model file is created: refuses a network file name
// that leads to it, which the first check cannot see while neither exists.
void refuseNetworkFileOverModelFile(FILE* modelFile, const RunFiles& files);
