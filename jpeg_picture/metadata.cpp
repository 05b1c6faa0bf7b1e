// The metadata segments of compressed bytes: read for a re-encode to carry them, or left out of
// a copy. Only the marker structure is walked; the codec never runs here.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "jpeg_picture/internal/markers.h"
#include "jpeg_picture/jpeg.h"
#include "platform/streams.h"

namespace jpegpic {

namespace {

bool IsMetadataMarker(std::uint8_t Marker) {
    return Marker == 0xE1 || Marker == 0xE2 || Marker == 0xED || Marker == 0xFE;
}

// One marker of the data: where its segment starts and ends (the whole segment, marker and
// length field included) and where its content starts.
struct MarkerAt {
    std::uint8_t Marker;
    std::size_t Start, ContentStart, End;
};

// Calls Found for every marker segment from the start of image to the end of image, in order,
// as a decoder meets them (the coded data after a start of scan is passed over to the next
// marker that is no restart). Stops at the end of image, at a segment the data cuts short, and
// at data that does not start with a start of image, and where Found answers false.
template <class F>
void WalkSegments(const std::uint8_t* Data, std::size_t Size, F&& Found) {
    if (Size < 2 || Data[0] != kMarkerPrefix || Data[1] != kSoi) return;
    MarkerWalker walker(Data, Size, 2);
    while (walker.Next()) {
        if (walker.Code() == kEoi || walker.Code() == kSoi) return;
        if (walker.StandsAlone()) continue;
        const std::size_t length = walker.SegmentLength();
        if (length == 0) return;
        const std::size_t content = walker.CodeAt() + 3;
        if (!Found(MarkerAt{walker.Code(), walker.Start(), content, content + length - 2})) return;
        walker.SkipSegment(length);
    }
}

}  // namespace

std::shared_ptr<const TJPEGMetadata> ReadJpegMetadata(TJPEGImage& Picture) {
    auto out = std::make_shared<TJPEGMetadata>();
    TJPEGData* data = Picture.SharedData();
    if (!data || !data->Bytes || data->Bytes->GetSize() <= 0) return out;
    const auto* bytes = static_cast<const std::uint8_t*>(data->Bytes->Contents());
    const auto size = static_cast<std::size_t>(data->Bytes->GetSize());
    // Counted first, so that the copy is charged before anything of it is allocated: a file of
    // many or large segments costs its budget, not memory outside it.
    std::size_t segments = 0, content = 0;
    // The coded data need not be walked: nothing after the first scan's header is read.
    WalkSegments(bytes, size, [&](const MarkerAt& M) {
        if (IsMetadataMarker(M.Marker)) {
            ++segments;
            content += M.End - M.ContentStart;
        }
        return M.Marker != kSos;
    });
    if (segments == 0) return out;
    out->charge_.Resize(segments * sizeof(TJPEGMetadata::Segment) + content);
    out->Segments.reserve(segments);
    out->Bytes.reserve(content);
    WalkSegments(bytes, size, [&](const MarkerAt& M) {
        if (IsMetadataMarker(M.Marker)) {
            out->Segments.push_back({M.Marker, out->Bytes.size(), M.End - M.ContentStart});
            out->Bytes.insert(out->Bytes.end(), bytes + M.ContentStart, bytes + M.End);
        }
        return M.Marker != kSos;
    });
    return out;
}

void WriteJpegWithoutMetadata(TJPEGImage& Picture, plat::TStream& Out) {
    TJPEGData* data = Picture.SharedData();
    if (!data || !data->Bytes || data->Bytes->GetSize() <= 0) return;
    const auto* bytes = static_cast<const std::uint8_t*>(data->Bytes->Contents());
    const auto size = static_cast<std::size_t>(data->Bytes->GetSize());
    std::size_t copied = 0;
    WalkSegments(bytes, size, [&](const MarkerAt& M) {
        if (IsMetadataMarker(M.Marker)) {
            if (M.Start > copied)
                Out.WriteBuffer(bytes + copied, static_cast<std::int64_t>(M.Start - copied));
            copied = M.End;
        }
        return true;
    });
    if (size > copied) Out.WriteBuffer(bytes + copied, static_cast<std::int64_t>(size - copied));
}

}  // namespace jpegpic
