/*
 * Entry point; the conversion's status becomes the process exit status.
 */
#include "import_driver.h"

int main(int argc, char** argv) { return runImport(argc, argv); }
