#pragma once
// A whole file read or written as bytes, for tests that compare outputs byte for byte.
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace testsupport {

inline std::vector<std::uint8_t> ReadBytes(const std::string& Name) {
    std::ifstream in(Name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
inline void WriteBytes(const std::string& Name, const std::vector<std::uint8_t>& Data) {
    std::ofstream(Name, std::ios::binary)
        .write(reinterpret_cast<const char*>(Data.data()),
               static_cast<std::streamsize>(Data.size()));
}

}  // namespace testsupport
