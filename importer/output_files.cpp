#include "output_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "import_error.h"

namespace {

[[noreturn]] void fail(OutputFailure::Step step) { throw OutputFailure{step, errno}; }

struct NamedFile {
  const char* role;  // as the echo lines at the start of a run name it
  const char* path;
};

bool statRegular(const char* path, struct stat& info) {
  return stat(path, &info) == 0 && S_ISREG(info.st_mode);
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

[[noreturn]] void refuseSameFile(const NamedFile& output, const NamedFile& other) {
  printf("Cannot write the %s %s : it is the same file as the %s %s\n", output.role, output.path,
         other.role, other.path);
  abortImport();
}

void refuseIfSameFile(const NamedFile& output, const NamedFile& other) {
  struct stat outputInfo;
  struct stat otherInfo;
  if (statRegular(output.path, outputInfo) && statRegular(other.path, otherInfo) &&
      sameFile(outputInfo, otherInfo))
    refuseSameFile(output, other);
}

NamedFile zarnNetworkFile(const RunFiles& files) {
  return {"ZARN Network File", files.zarnNetwork};
}

NamedFile zarnModelFile(const RunFiles& files) { return {"ZARN Model File", files.zarnModel}; }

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

void refuseOutputsOverOtherFiles(const RunFiles& files) {
  const NamedFile inputs[] = {{"Caffe Network File", files.caffeNetwork},
                              {"Caffe Model File", files.caffeModel}};
  for (const NamedFile& output : {zarnModelFile(files), zarnNetworkFile(files)})
    for (const NamedFile& input : inputs) refuseIfSameFile(output, input);
  refuseIfSameFile(zarnNetworkFile(files), zarnModelFile(files));
}

void refuseNetworkFileOverModelFile(FILE* modelFile, const RunFiles& files) {
  struct stat modelInfo;
  struct stat networkInfo;
  if (fstat(fileno(modelFile), &modelInfo) == 0 && S_ISREG(modelInfo.st_mode) &&
      statRegular(files.zarnNetwork, networkInfo) && sameFile(modelInfo, networkInfo))
    refuseSameFile(zarnNetworkFile(files), zarnModelFile(files));
}
