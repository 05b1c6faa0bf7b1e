#pragma once
// Internal to the picture unit and its tests (other layers use jpeg.h): the decoder set-up after
// the header reader's opening of the run (header.h), the palette <-> colour map conversions that
// decode.cpp provides and the rest of the unit uses, and the data reference that every run holds.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include "jpeg_picture/internal/codec_bridge.h"
#include "jpeg_picture/internal/header.h"
#include "jpeg_picture/jpeg.h"
#include "platform/gdi.h"

namespace jpegpic {

// One counted reference to a picture's data for the length of a codec run, so that a handler
// that loads other data into the picture mid-run does not free the bytes the codec reads or
// writes.
class DataHold {
public:
    explicit DataHold(TJPEGData* Data) : data_(Data) { data_->Reference(); }
    ~DataHold() { plat::TSharedImage::Release(data_); }
    DataHold(const DataHold&) = delete;
    DataHold& operator=(const DataHold&) = delete;

private:
    TJPEGData* data_;
};

// Applies P's settings to R's opened decoder: scale, smoothing, colour space, quantisation, speed
// and the staged-decode options, saving the ones the final pass restores. On failure R has been
// ended and the error passes on.
void ConfigureDecoder(const TJPEGImage& P, CodecRun& R);
// OpenHeader over P's Bytes with progress reporting to P, then ConfigureDecoder.
void PrepareDecoder(TJPEGImage& P, CodecRun& R);

// A palette of the codec's colour map (rows blue, green, red); 0 when there is none.
plat::HPALETTE PaletteFromColorMap(j_decompress_ptr cinfo);
// Gives the codec a colour map (in the codec's memory) from the palette's entries.
void ColorMapFromPalette(j_decompress_ptr cinfo, plat::HPALETTE Palette);

// Called as each output pass of a decode starts: scan is the input scan the pass shows (the
// codec's input_scan_number), final is true for the last pass, made with the options that the
// settings chose. The program's definition does nothing; it is a weak symbol, so that a test
// binary that defines this function observes the passes instead.
void OnOutputPass(int scan, bool final);

}  // namespace jpegpic
