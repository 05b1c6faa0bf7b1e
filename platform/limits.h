#pragma once
// Limits that keep hostile files from exhausting the machine. Pictures within them are unaffected.
#include <cstdint>
#include <optional>
#include <string>

namespace plat {

struct Limits {
    // The one budget of the process: pixel blocks, the codec's working memory, compressed input
    // and every buffer that grows with the input, together (see memory_budget.h).
    std::uint64_t MaxMemory = 1ull << 30;
    std::uint64_t MaxPixelBytes = 1ull << 30;   // pixel memory of one bitmap
    std::uint64_t MaxCodecMemory = 1ull << 30;  // the codec's working memory for one run
    int MaxScans = 1000;                        // scans of one JPEG picture
};

Limits& CurrentLimits();

// Sets the budget and both per-object memory limits to Bytes (what PICVIEW_MAX_MEMORY and
// picconv --max-memory set).
void SetMemoryLimit(std::uint64_t Bytes);

// Name of the environment variable that sets the memory limits.
inline constexpr const char* kMaxMemoryVariable = "PICVIEW_MAX_MEMORY";
// Parses a byte count: decimal digits only, then at most one suffix K, M or G (either case,
// powers of 1024). Nothing else is accepted: no sign, space, "B", fraction or a value past
// 2^64 - 1. False when Text is not such a count (Bytes unchanged).
bool ParseByteCount(const char* Text, std::uint64_t& Bytes);
// Reads kMaxMemoryVariable once, at the program's start. Unset or valid: std::nullopt (a valid
// value is applied with SetMemoryLimit). Set but not a byte count: the raw value, and the limits
// stay as they are; the caller reports it.
std::optional<std::string> ApplyLimitsFromEnvironment();

// Raises EOutOfMemory before anything is allocated when Bytes exceed MaxPixelBytes.
void CheckPixelMemory(std::uint64_t Bytes);

}  // namespace plat
