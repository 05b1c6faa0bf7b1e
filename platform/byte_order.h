#pragma once
// Little-endian fields of the file formats (BMP, icon), read and written in one place.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace plat {

inline std::uint16_t Le16(const std::uint8_t* P) {
    return static_cast<std::uint16_t>(P[0] | P[1] << 8);
}
inline std::uint32_t Le32(const std::uint8_t* P) {
    return static_cast<std::uint32_t>(P[0]) | static_cast<std::uint32_t>(P[1]) << 8 |
           static_cast<std::uint32_t>(P[2]) << 16 | static_cast<std::uint32_t>(P[3]) << 24;
}

// The same at offset At of a byte vector; std::out_of_range when the field does not fit.
inline std::uint16_t Le16(const std::vector<std::uint8_t>& Bytes, std::size_t At) {
    (void)Bytes.at(At + 1);
    return Le16(Bytes.data() + At);
}
inline std::uint32_t Le32(const std::vector<std::uint8_t>& Bytes, std::size_t At) {
    (void)Bytes.at(At + 3);
    return Le32(Bytes.data() + At);
}

inline void PutLe16(std::uint8_t* P, std::uint32_t V) {
    P[0] = static_cast<std::uint8_t>(V);
    P[1] = static_cast<std::uint8_t>(V >> 8);
}
inline void PutLe32(std::uint8_t* P, std::uint32_t V) {
    PutLe16(P, V);
    PutLe16(P + 2, V >> 16);
}

}  // namespace plat
