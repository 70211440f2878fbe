#pragma once
// Fatal ends of an import. A fatal problem prints its message on standard
// output and ends the run with exit status -1; the driver turns the unwinding
// into that status, closing the ZARN model file with what it holds so far.

struct ImportAbort {
  int status;
};

[[noreturn]] void abortImport();

// Prints "Cannot import layer <name> : <problem>\n" and ends the run.
[[noreturn]] void refuseLayer(const char* layerName, const char* problemFormat, ...)
    __attribute__((format(printf, 2, 3)));

// Prints "Cannot import input <name> : <problem>\n" and ends the run.
[[noreturn]] void refuseInput(const char* inputName, const char* problemFormat, ...)
    __attribute__((format(printf, 2, 3)));

// Prints "Cannot import network : <problem>\n" and ends the run.
[[noreturn]] void refuseNetwork(const char* problemFormat, ...)
    __attribute__((format(printf, 1, 2)));

// Prints "Could not find the requested input Data : <name> !!" and ends the run.
[[noreturn]] void missingInput(const char* bufferName);
