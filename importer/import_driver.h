#pragma once
// One whole conversion: the command line, reading both Caffe files, the
// layer loop, and writing both ZARN files. Returns the process exit status.
// Each call starts from empty tables, so it can run more than once in one
// process; the pseudo-random generator is left as the caller has it.

int runImport(int argc, char** argv);
