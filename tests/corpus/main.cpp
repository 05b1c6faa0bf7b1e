// The hostile-file tests run with the platform and the jpeg unit started, as the program does.
#include "tests/run_with_jpeg_units.h"

int main(int argc, char** argv) { return RunTestsWithJpegUnits(argc, argv); }
