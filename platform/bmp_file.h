#pragma once
// The BMP file form of a bitmap.
#include <cstdint>
#include <optional>

#include "platform/bitmap.h"
#include "platform/streams.h"

namespace plat {

// Reads a BMP file from the stream's position. 0 bytes left: an empty bitmap. Errors:
// EInvalidGraphic "ﾋﾞｯﾄﾏｯﾌﾟｲﾒｰｼﾞが不正です", EReadError, EOutOfMemory.
void ReadBMP(TStream* Stream, TBitmap& Bitmap);
// The layout of a BMP file as ReadBMP reads it, whichever header form it has: the image's size
// (Height counts rows, top-down or not), bits per pixel, compression (as the DIB codes: 0 none, 1
// and 2 run-length, 3 and 6 bit fields), and where the pixel rows start (the file header's offset
// when it lies between the end of the colour table and the end of the data, else right after the
// table).
struct TBMPLayout {
    std::int64_t DataPosition = 0;
    int Width = 0;
    int Height = 0;
    int Bits = 0;
    std::uint32_t Compression = 0;
    bool TopDown = false;  // rows stored top row first (a negative height in the file)
};
// The layout of the BMP file at the stream's position; nullopt when its headers cannot be read.
// Leaves the position as it found it.
std::optional<TBMPLayout> ReadBMPLayout(TStream* Stream);
// The rows of the BMP file at the stream's position that its data does not reach (ReadBMP shows
// them as 0), and its height; both 0 when its headers cannot be read. Run-length data is walked
// as ReadBMP walks it. Leaves the position as it found it.
struct TBMPRowsMissing {
    std::int64_t Missing = 0;
    std::int64_t Height = 0;
};
TBMPRowsMissing MissingBMPRows(TStream* Stream);
// Writes the bitmap as an uncompressed, bottom-up BMP file with a 40-byte header.
void WriteBMP(TStream* Stream, const TBitmap& Bitmap);

}  // namespace plat
