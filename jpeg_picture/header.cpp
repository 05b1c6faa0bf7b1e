/*
 * Reads what a JPEG header says, both through the codec and straight from the bytes. OpenHeader
 * must come first: it leaves the decoder with its header read, which DescribeHeader then copies
 * into a plain record, and ReadPictureHeader chains the two in a run of its own. LocateScan needs
 * no run; it walks the markers and gives offsets only for a plain sequential layout.
 */
#include "jpeg_picture/internal/header.h"

#include <algorithm>

#include <jerror.h>

#include "jpeg_picture/internal/markers.h"

namespace jpegpic {

namespace {

static_assert(TJPEGHeader::kMostComponents == MAX_COMPONENTS);

TJPEGColorSpace ColorSpaceOf(J_COLOR_SPACE Space) {
    switch (Space) {
        case JCS_GRAYSCALE: return TJPEGColorSpace::Gray;
        case JCS_RGB: return TJPEGColorSpace::RGB;
        case JCS_YCbCr: return TJPEGColorSpace::YCbCr;
        case JCS_CMYK: return TJPEGColorSpace::CMYK;
        case JCS_YCCK: return TJPEGColorSpace::YCCK;
        default: return TJPEGColorSpace::Unknown;
    }
}

bool IsOtherFrame(std::uint8_t Code) {
    // C4, C8 and CC lie within this range but do not start a frame.
    return Code >= 0xC2 && Code <= 0xCF && Code != 0xC4 && Code != 0xC8 && Code != 0xCC;
}

}  // namespace

void OpenHeader(CodecRun& R, plat::TMemoryStream* Bytes, TJPEGImage* Owner) {
    try {
        BeginDecompress(R, Owner);
        // No data reads as data of 0 bytes.
        if (!Bytes) std::rethrow_exception(CodecFailure(JERR_INPUT_EMPTY));
        Bytes->SetPosition(0);
        j_decompress_ptr d = &R.codec.d;
        AttachStreamSource(d, Bytes);
        Guard(R, [&] { jpeg_read_header(d, TRUE); });
    } catch (...) {
        EndCodecRun(R);
        throw;
    }
}

TJPEGHeader DescribeHeader(CodecRun& R) {
    j_decompress_ptr d = &R.codec.d;
    TJPEGHeader h;
    // This is a codec call that can raise an error, so it needs the guard; the rest are plain
    // field reads.
    Guard(R, [&] { h.MultiScan = jpeg_has_multiple_scans(d) != FALSE; });
    h.Read = true;
    h.Width = static_cast<std::int32_t>(d->image_width);
    h.Height = static_cast<std::int32_t>(d->image_height);
    h.ColorSpace = ColorSpaceOf(d->jpeg_color_space);
    // The clamp keeps the loop below inside the sampling arrays.
    h.Components = static_cast<std::uint8_t>(std::clamp(d->num_components, 0, MAX_COMPONENTS));
    for (int ci = 0; ci < h.Components; ++ci) {
        h.HSampling[ci] = static_cast<std::uint8_t>(d->comp_info[ci].h_samp_factor);
        h.VSampling[ci] = static_cast<std::uint8_t>(d->comp_info[ci].v_samp_factor);
    }
    h.Progressive = d->progressive_mode != FALSE;
    h.RestartInterval = static_cast<std::uint16_t>(d->restart_interval);
    return h;
}

TJPEGHeader ReadPictureHeader(plat::TMemoryStream* Bytes) {
    CodecRun run;
    OpenHeader(run, Bytes, nullptr);  // no progress for a header read
    TJPEGHeader h = DescribeHeader(run);
    EndCodecRun(run);
    return h;
}

bool LocateScan(const std::uint8_t* Data, std::size_t Size, ScanLayout& Layout) {
    if (Size < 4 || Data[0] != kMarkerPrefix || Data[1] != kSoi) return false;
    MarkerWalker m(Data, Size, 2);
    std::size_t expected = 2;  // each segment right after the one before
    // Stray bytes make Start differ from expected, while 0xFF fill passes because Start is the
    // first 0xFF.
    while (m.Next() && m.Start() == expected) {
        if (m.StandsAlone() || IsOtherFrame(m.Code())) return false;
        const std::size_t length = m.SegmentLength();
        if (length == 0) return false;
        if (m.Code() == kSof0 || m.Code() == kSof1) {
            // A nonzero frameHeightAt means a frame was already seen, so Layout must come in
            // fresh.
            if (Layout.frameHeightAt != 0 || length < 8) return false;
            // Past the code come two length bytes and one precision byte: code at 20, height at
            // 24.
            Layout.frameHeightAt = m.CodeAt() + 4;
        }
        if (m.Code() == kSos) {
            // The length counts its own field: code at 100 and length 12 give 113.
            Layout.scanDataAt = m.CodeAt() + 1 + length;
            return Layout.frameHeightAt != 0;
        }
        m.SkipSegment(length);
        expected = m.CodeAt() + 1 + length;
    }
    return false;
}

}  // namespace jpegpic
