/*
 * Each refusal formats its printf-style problem into a string and prints one line naming the
 * subject and, when given, the name. It then throws ImportAbort with status -1 through
 * abortImport, so none of these functions returns.
 */
#include "import_error.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

// The first vsnprintf, run on a copy, only measures, because a va_list can be walked once. The
// buffer size passed is size + 1, so the terminating NUL lands in the string's own terminator. A
// format error (negative length) gives an empty string.
std::string formatProblem(const char* problemFormat, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int length = vsnprintf(nullptr, 0, problemFormat, copy);
  va_end(copy);
  std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  if (length > 0) vsnprintf(text.data(), text.size() + 1, problemFormat, args);
  return text;
}

[[noreturn]] void refuse(const char* subject, const char* name, const std::string& problem) {
  if (name != nullptr)
    printf("Cannot import %s %s : %s\n", subject, name, problem.c_str());
  else
    printf("Cannot import %s : %s\n", subject, problem.c_str());
  abortImport();
}

}  // namespace

// A macro rather than a function, because va_start must run inside the variadic function itself.
// It declares args and the named string in the caller's scope.
#define FORMAT_PROBLEM(lastFixed, text)  \
  va_list args;                          \
  va_start(args, lastFixed);             \
  std::string text = formatProblem(lastFixed, args); \
  va_end(args)

void abortImport() { throw ImportAbort{-1}; }

void refuseLayer(const char* layerName, const char* problemFormat, ...) {
  FORMAT_PROBLEM(problemFormat, problem);
  refuse("layer", layerName, problem);
}

void refuseInput(const char* inputName, const char* problemFormat, ...) {
  FORMAT_PROBLEM(problemFormat, problem);
  refuse("input", inputName, problem);
}

void refuseNetwork(const char* problemFormat, ...) {
  FORMAT_PROBLEM(problemFormat, problem);
  refuse("network", nullptr, problem);
}

// Unlike the refusals, this message ends without a newline.
void missingInput(const char* bufferName) {
  printf("Could not find the requested input Data : %s !!", bufferName);
  abortImport();
}
