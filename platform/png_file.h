#pragma once
// PNG data, as icon entries hold it (decoded through libpng). Internal to the platform's readers.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/bitmap.h"

namespace plat::png {

// What a PNG's header says, read without decoding: its size and bits per pixel (bit depth times
// channels).
struct Header {
    int Width = 0;
    int Height = 0;
    int Bits = 0;
};

// True when the bytes begin with the PNG signature.
bool IsPng(const std::uint8_t* Data, std::size_t Size);
// The header of the PNG data; nullopt when the bytes do not begin with a PNG signature and a
// well-formed header chunk.
std::optional<Header> ReadHeader(const std::uint8_t* Data, std::size_t Size);

// Decodes PNG data into a fresh 32-bit bitmap (blue, green, red and straight alpha bytes, bottom
// row first) and gives the rows it holds: its height when complete, fewer when the data ends
// before the picture does (the rest stay 0). libpng's own working memory is charged to the
// memory budget as it allocates, and the picture's size is checked before its pixels are.
// Errors: EInvalidGraphic (Message) for data libpng refuses, EOutOfMemory.
std::int64_t Decode(const std::uint8_t* Data, std::size_t Size, TBitmap& Out, const char* Message);

}  // namespace plat::png
