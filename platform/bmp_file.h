#pragma once
// The BMP file form of a bitmap.
#include "platform/bitmap.h"
#include "platform/streams.h"

namespace plat {

// Reads a BMP file from the stream's position. 0 bytes left: an empty bitmap. Errors:
// EInvalidGraphic "ﾋﾞｯﾄﾏｯﾌﾟｲﾒｰｼﾞが不正です", EReadError, EOutOfMemory.
void ReadBMP(TStream* Stream, TBitmap& Bitmap);
// Writes the bitmap as an uncompressed, bottom-up BMP file with a 40-byte header.
void WriteBMP(TStream* Stream, const TBitmap& Bitmap);

}  // namespace plat
