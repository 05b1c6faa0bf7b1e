#pragma once
// The header reader: every read of a picture's header goes through OpenHeader, whether for a
// load (ReadPictureHeader, which fills what TJPEGData::Header holds), a decode's set-up or a
// size query at a reduced scale (which reads it again, as specified); LocateScan finds in the
// bytes themselves where the strips' datastreams differ from the picture's.
#include <cstddef>
#include <cstdint>

#include "jpeg_picture/internal/codec_bridge.h"
#include "jpeg_picture/jpeg.h"

namespace jpegpic {

// The opening every decompression run starts with: begins R (progress reporting to Owner when
// given), rewinds Bytes, attaches the stream source and reads the header (tables alone are
// refused). No Bytes reads as data of 0 bytes. On failure R has been ended and the error passes on.
void OpenHeader(CodecRun& R, plat::TMemoryStream* Bytes, TJPEGImage* Owner);

// What the header that R's decoder has read says.
TJPEGHeader DescribeHeader(CodecRun& R);

// The header of Bytes in a run of its own, without progress.
TJPEGHeader ReadPictureHeader(plat::TMemoryStream* Bytes);

// Where a datastream's frame height and its first scan's data lie.
struct ScanLayout {
    std::size_t frameHeightAt = 0;  // offset of the baseline or sequential frame's height field
    std::size_t scanDataAt = 0;     // offset of the first byte after the first scan's header
};
// The layout of Data's header up to its first scan; false when that header is not one the codec
// reads without recovering from anything (bytes between segments, a second frame, a frame other
// than baseline or extended sequential Huffman, a segment cut short).
bool LocateScan(const std::uint8_t* Data, std::size_t Size, ScanLayout& Layout);

}  // namespace jpegpic
