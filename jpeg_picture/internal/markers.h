#pragma once
// A JPEG datastream's markers where its bytes lie, for the readers that look at the data beside
// the codec: the header's layout (header.cpp), the scan headers the work budget charges before
// a decode (work_budget.cpp), the restart markers the strips start at (strips.cpp) and the
// segments a re-encode carries (metadata.cpp).
#include <cstddef>
#include <cstdint>

namespace jpegpic {

inline constexpr std::uint8_t kMarkerPrefix = 0xFF;
inline constexpr std::uint8_t kSof0 = 0xC0;  // baseline
inline constexpr std::uint8_t kSof1 = 0xC1;  // extended sequential, Huffman
inline constexpr std::uint8_t kRst0 = 0xD0;
inline constexpr std::uint8_t kSoi = 0xD8;
inline constexpr std::uint8_t kEoi = 0xD9;
inline constexpr std::uint8_t kSos = 0xDA;
inline constexpr std::uint8_t kTem = 0x01;
// What a source gives the codec where the data ends too early, as the library's own sources do.
inline constexpr std::uint8_t kEndOfImage[2] = {kMarkerPrefix, kEoi};

// The markers of Data in order from an offset on. A marker is 0xFF followed, past any more 0xFF
// (fill), by a code other than 0; 0xFF 0x00 is a data byte of entropy-coded data and is passed
// over, like every byte that is no marker. A segment's contents are searched too unless the
// walker is told to skip it.
class MarkerWalker {
public:
    MarkerWalker(const std::uint8_t* Data, std::size_t Size, std::size_t From)
        : data_(Data), size_(Size), next_(From) {}

    // Moves to the next marker; false when the data ends first.
    bool Next() noexcept;

    std::size_t Start() const { return start_; }  // offset of the marker's first 0xFF
    std::size_t CodeAt() const { return code_; }  // offset of its code
    std::uint8_t Code() const { return data_[code_]; }
    bool IsRestart() const { return Code() >= kRst0 && Code() <= kRst0 + 7; }
    // The markers that carry no segment: start and end of image, restarts, TEM.
    bool StandsAlone() const {
        return Code() == kSoi || Code() == kEoi || Code() == kTem || IsRestart();
    }
    // The segment's length as its length field gives it (the field included) when that is at
    // least 2 and the whole segment lies in the data; 0 otherwise.
    std::size_t SegmentLength() const noexcept;
    // The segment's contents, past its length field.
    const std::uint8_t* Segment() const { return data_ + code_ + 3; }
    // Goes on after the segment of Length bytes (SegmentLength) without searching it.
    void SkipSegment(std::size_t Length) { next_ = code_ + 1 + Length; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t next_;
    std::size_t start_ = 0;
    std::size_t code_ = 0;
};

}  // namespace jpegpic
