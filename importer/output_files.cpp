/*
 * Checked output writes and same-file refusals. writeChecked and finishOutput throw OutputFailure
 * carrying the failed step and errno, and reportOutputFailure turns one into a message.
 * refuseOutputsOverOtherFiles stats all four paths before any output is opened and compares device
 * and inode. refuseNetworkFileOverModelFile repeats the network-versus-model check through the
 * opened model handle.
 */
#include "output_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "import_error.h"

namespace {

// errno is captured at the moment of failure, before anything else can change it.
[[noreturn]] void fail(OutputFailure::Step step) { throw OutputFailure{step, errno}; }

// A file of the run as the echo lines name it, stat'ed once.
struct NamedFile {
  const char* role;
  const char* path;
  bool regular;
  struct stat info;
};

constexpr char kZarnNetworkRole[] = "ZARN Network File";
constexpr char kZarnModelRole[] = "ZARN Model File";

// A failed stat leaves the zeroed info and regular false, so a path that does not exist never
// matches another.
NamedFile withInfo(const char* role, const char* path, bool found, const struct stat& info) {
  return {role, path, found && S_ISREG(info.st_mode), info};
}

NamedFile namedFile(const char* role, const char* path) {
  struct stat info {};
  const bool found = stat(path, &info) == 0;
  return withInfo(role, path, found, info);
}

// Only regular files can be the same file in this sense: devices such as
// /dev/null take any number of writers.
bool sameRegularFile(const NamedFile& a, const NamedFile& b) {
  return a.regular && b.regular && a.info.st_dev == b.info.st_dev &&
         a.info.st_ino == b.info.st_ino;
}

void refuseIfSameFile(const NamedFile& output, const NamedFile& other) {
  if (!sameRegularFile(output, other)) return;
  printf("Cannot write the %s %s : it is the same file as the %s %s\n", output.role, output.path,
         other.role, other.path);
  abortImport();
}

}  // namespace

void writeChecked(FILE* file, const void* data, size_t bytes) {
  // A short count with errno untouched reports as a short write, not as
  // whatever an earlier call left behind.
  errno = 0;
  if (fwrite(data, 1, bytes, file) != bytes) fail(OutputFailure::Step::Write);
}

// errno is cleared so that a failure without errno reports as a short write. A flush failure is
// reported as a write, and fclose takes the handle out of the wrapper via release.
void finishOutput(OutputFile& file) {
  errno = 0;
  if (fflush(file.get()) != 0) fail(OutputFailure::Step::Write);
  if (fclose(file.release()) != 0) fail(OutputFailure::Step::Close);
}

void reportOutputFailure(const OutputFailure& failure, const char* fileName) {
  // An error of 0 means the call failed without setting errno.
  const char* reason = failure.error != 0 ? strerror(failure.error) : "short write";
  const char* action = failure.step == OutputFailure::Step::Close ? "close" : "write";
  printf("Could not %s %s : %s\n", action, fileName, reason);
}

// Each ZARN output is checked against both Caffe inputs, then the two outputs against each other,
// all before any file is opened. The same path given for both ZARN files is refused here.
void refuseOutputsOverOtherFiles(const RunFiles& files) {
  const NamedFile caffeNetwork = namedFile("Caffe Network File", files.caffeNetwork);
  const NamedFile caffeModel = namedFile("Caffe Model File", files.caffeModel);
  const NamedFile zarnNetwork = namedFile(kZarnNetworkRole, files.zarnNetwork);
  const NamedFile zarnModel = namedFile(kZarnModelRole, files.zarnModel);
  for (const NamedFile* output : {&zarnModel, &zarnNetwork})
    for (const NamedFile* input : {&caffeNetwork, &caffeModel}) refuseIfSameFile(*output, *input);
  refuseIfSameFile(zarnNetwork, zarnModel);
}

void refuseNetworkFileOverModelFile(FILE* modelFile, const RunFiles& files) {
  struct stat modelInfo {};
  // fstat reads the open model file, which now exists even if the path did not before.
  const bool found = fstat(fileno(modelFile), &modelInfo) == 0;
  refuseIfSameFile(namedFile(kZarnNetworkRole, files.zarnNetwork),
                   withInfo(kZarnModelRole, files.zarnModel, found, modelInfo));
}
