/*
 * Keeps the process-wide limits and sets them from a byte count given as text. The environment's
 * value passes through ParseByteCount to SetMemoryLimit, which writes the one Limits object that
 * CheckPixelMemory reads. MaxScans is not a byte count and keeps its value throughout.
 */
#include "platform/limits.h"

#include <cstdlib>
#include <limits>

#include "platform/exceptions.h"

namespace plat {

Limits& CurrentLimits() {
    static Limits limits;
    return limits;
}

void SetMemoryLimit(std::uint64_t Bytes) {
    CurrentLimits().MaxMemory = Bytes;
    CurrentLimits().MaxPixelBytes = Bytes;
    CurrentLimits().MaxCodecMemory = Bytes;
}

bool ParseByteCount(const char* Text, std::uint64_t& Bytes) {
    if (Text == nullptr || *Text == '\0') return false;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    const char* p = Text;
    for (; *p >= '0' && *p <= '9'; ++p) {
        unsigned digit = static_cast<unsigned>(*p - '0');
        // Tests value * 10 + digit against kMax without computing it, as the sum could wrap. After
        // 1844674407370955161 a digit 5 gives exactly kMax and passes; a 6 is refused.
        if (value > (kMax - digit) / 10) return false;
        value = value * 10 + digit;
    }
    if (p == Text) return false;
    unsigned shift = 0;
    switch (*p) {
        case '\0': break;
        case 'k':
        case 'K':
            shift = 10;
            ++p;
            break;
        case 'm':
        case 'M':
            shift = 20;
            ++p;
            break;
        case 'g':
        case 'G':
            shift = 30;
            ++p;
            break;
        default: return false;
    }
    if (*p != '\0') return false;
    // Refuses a value whose top bits the shift would drop: with G the largest is 17179869183. "2G"
    // gives 2147483648.
    if (shift != 0 && value > (kMax >> shift)) return false;
    Bytes = value << shift;
    return true;
}

std::optional<std::string> ApplyLimitsFromEnvironment() {
    const char* text = std::getenv(kMaxMemoryVariable);
    if (text == nullptr) return std::nullopt;
    std::uint64_t bytes = 0;
    if (!ParseByteCount(text, bytes)) return std::string(text);
    SetMemoryLimit(bytes);
    return std::nullopt;
}

void CheckPixelMemory(std::uint64_t Bytes) {
    if (Bytes > CurrentLimits().MaxPixelBytes) OutOfMemoryError();
}

}  // namespace plat
