// Preloaded into the converter by a test: fclose of a file whose name ends in
// ".fail-close" closes it as usual and then reports EIO, as a network file
// system does when it could not complete the writes it had accepted.

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

bool isMarked(FILE* file) {
  const int fd = file != nullptr ? fileno(file) : -1;
  if (fd < 0) return false;
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t length = readlink(link, target, sizeof target - 1);
  if (length <= 0) return false;
  target[length] = '\0';
  static const char kMarker[] = ".fail-close";
  const size_t markerLength = sizeof kMarker - 1;
  return static_cast<size_t>(length) >= markerLength &&
         strcmp(target + length - markerLength, kMarker) == 0;
}

}  // namespace

extern "C" int fclose(FILE* file) {
  using Fclose = int (*)(FILE*);
  static const Fclose realFclose = reinterpret_cast<Fclose>(dlsym(RTLD_NEXT, "fclose"));
  const bool marked = isMarked(file);
  const int result = realFclose(file);
  if (!marked) return result;
  errno = EIO;
  return EOF;
}
