#pragma once
// The BMP file form of a bitmap.
#include <cstdint>

#include "platform/bitmap.h"
#include "platform/streams.h"

namespace plat {

// Reads a BMP file from the stream's position. 0 bytes left: an empty bitmap. Errors:
// EInvalidGraphic "ﾋﾞｯﾄﾏｯﾌﾟｲﾒｰｼﾞが不正です", EReadError, EOutOfMemory.
void ReadBMP(TStream* Stream, TBitmap& Bitmap);
// Where ReadBMP takes the pixel rows of the BMP file at the stream's position from: the file
// header's offset when it lies between the end of the colour table and the end of the data, else
// right after the table. -1 when the headers cannot be read. Leaves the position as it found it.
std::int64_t BMPPixelDataPosition(TStream* Stream);
// Writes the bitmap as an uncompressed, bottom-up BMP file with a 40-byte header.
void WriteBMP(TStream* Stream, const TBitmap& Bitmap);

}  // namespace plat
