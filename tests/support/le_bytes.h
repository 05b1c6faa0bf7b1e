#pragma once
// Little-endian fields appended to a file built byte by byte in a test, in the platform's byte
// order helpers.
#include <cstdint>
#include <vector>

#include "platform/byte_order.h"

namespace testsupport {

inline void Put16(std::vector<std::uint8_t>& B, std::uint32_t V) {
    B.resize(B.size() + 2);
    plat::PutLe16(B.data() + B.size() - 2, V);
}
inline void Put32(std::vector<std::uint8_t>& B, std::uint32_t V) {
    B.resize(B.size() + 4);
    plat::PutLe32(B.data() + B.size() - 4, V);
}

}  // namespace testsupport
