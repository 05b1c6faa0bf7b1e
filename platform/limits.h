#pragma once
// Limits that keep hostile files from exhausting the machine. Pictures within them are unaffected.
#include <cstdint>

namespace plat {

struct Limits {
    std::uint64_t MaxPixelBytes = 1ull << 30;   // pixel memory of one bitmap
    std::uint64_t MaxCodecMemory = 1ull << 30;  // the codec's working memory for one run
    int MaxScans = 1000;                        // scans of one JPEG picture
};

Limits& CurrentLimits();

// Name of the environment variable that sets both memory limits: a byte count, with an optional
// K, M or G suffix (powers of 1024).
inline constexpr const char* kMaxMemoryVariable = "PICVIEW_MAX_MEMORY";
// Parses a byte count with an optional K/M/G suffix; false when it is not one.
bool ParseByteCount(const char* Text, std::uint64_t& Bytes);
// Reads kMaxMemoryVariable, when set and valid, into both memory limits.
void ApplyLimitsFromEnvironment();

// Raises EOutOfMemory before anything is allocated when Bytes exceed MaxPixelBytes.
void CheckPixelMemory(std::uint64_t Bytes);

}  // namespace plat
