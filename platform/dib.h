#pragma once
// The device-independent bitmap form shared by BMP and icon files: info header, bit-field masks,
// colour table and pixel rows. Internal to the platform's file readers.
#include <cstdint>
#include <vector>

#include "platform/bitmap.h"
#include "platform/gdi.h"
#include "platform/streams.h"

namespace plat::dib {

inline constexpr std::uint32_t BI_RGB = 0;
inline constexpr std::uint32_t BI_RLE8 = 1;
inline constexpr std::uint32_t BI_RLE4 = 2;
inline constexpr std::uint32_t BI_BITFIELDS = 3;
inline constexpr std::uint32_t BI_ALPHABITFIELDS = 6;

struct Info {
    int Width = 0;
    int Height = 0;  // rows of the image (the XOR image of an icon entry)
    bool TopDown = false;
    int Bits = 0;
    std::uint32_t Compression = BI_RGB;
    TBitFields Masks;                 // 16 and 32 bits; Alpha always 0
    std::vector<PALETTEENTRY> Table;  // the colour table as stored (bits <= 8)
    std::int64_t TableEnd = 0;        // stream position right after masks and colour table
};

// Row length in bytes, padded to 4, in 64 bits.
inline std::int64_t RowLength(std::int64_t Width, int Bits) { return (Width * Bits + 31) / 32 * 4; }

// Reads the info header, masks and colour table at the stream's position; no byte at or past End
// is read. PixelHint: the position the file header gives for the pixel rows (-1: none); a colour
// table of implied size that would run past it is cut there. DoubledHeight: the icon form, whose
// height counts the XOR image and the AND mask. Errors: EReadError when End comes inside the
// headers or the table, EInvalidGraphic (Message) for anything malformed.
Info ReadInfo(TStream* Stream, std::int64_t End, std::int64_t PixelHint, bool DoubledHeight,
              const char* Message);

// Reads the pixel rows from DataPos (up to End) into a fresh bitmap of the info's size, format,
// palette and masks, and gives the rows the data reaches (I.Height when complete). Rows that the
// data does not reach stay 0; run-length runs and moves that pass a row's end are clipped there,
// and one past the last row ends the picture. EOutOfMemory past the pixel-memory limit.
std::int64_t ReadPixels(TStream* Stream, const Info& I, std::int64_t DataPos, std::int64_t End,
                        TBitmap& Out);

}  // namespace plat::dib
