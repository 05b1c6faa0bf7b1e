#pragma once
// Internal to the picture unit: the decoder set-up and the palette <-> colour map conversions
// that decode.cpp provides and the rest of the unit uses.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include "jpeg_picture/codec_bridge.h"
#include "jpeg_picture/jpeg.h"
#include "platform/gdi.h"

namespace jpegpic {

// Rewinds Bytes, attaches the stream source, reads the header and applies P's settings, with
// progress reporting to P attached. On failure it has ended the run and the error passes on.
void PrepareDecoder(TJPEGImage& P, CodecRun& R);

// A palette of the codec's colour map (rows blue, green, red); 0 when there is none.
plat::HPALETTE PaletteFromColorMap(j_decompress_ptr cinfo);
// Gives the codec a colour map (in the codec's memory) from the palette's entries.
void ColorMapFromPalette(j_decompress_ptr cinfo, plat::HPALETTE Palette);

}  // namespace jpegpic
