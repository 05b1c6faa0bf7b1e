// The fuzz targets' harness, built into this binary too, so that every regression input is
// replayed through exactly the fuzzed paths in every build (fuzz/ is built only with clang).
#include "fuzz/harness.cpp"  // NOLINT(bugprone-suspicious-include)
