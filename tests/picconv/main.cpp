// The converter's tests run with the platform and the jpeg unit started, as picconv does.
#include "tests/run_with_jpeg_units.h"

int main(int argc, char** argv) { return RunTestsWithJpegUnits(argc, argv); }
