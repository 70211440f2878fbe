#include "output_files.h"

#include <cerrno>
#include <cstring>

namespace {

[[noreturn]] void fail(OutputFailure::Step step) { throw OutputFailure{step, errno}; }

}  // namespace

void writeChecked(FILE* file, const void* data, size_t bytes) {
  // A short count with errno untouched reports as a short write, not as
  // whatever an earlier call left behind.
  errno = 0;
  if (fwrite(data, 1, bytes, file) != bytes) fail(OutputFailure::Step::Write);
}

void finishOutput(OutputFile& file) {
  errno = 0;
  if (fflush(file.get()) != 0) fail(OutputFailure::Step::Write);
  if (fclose(file.release()) != 0) fail(OutputFailure::Step::Close);
}

void reportOutputFailure(const OutputFailure& failure, const char* fileName) {
  const char* reason = failure.error != 0 ? strerror(failure.error) : "short write";
  const char* action = failure.step == OutputFailure::Step::Close ? "close" : "write";
  printf("Could not %s %s : %s\n", action, fileName, reason);
}
