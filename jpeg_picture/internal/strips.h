#pragma once
// Decoding a single-scan picture with restart markers in horizontal strips on several threads.
// Each strip is decoded by a codec object of its own from the data that starts at a restart
// marker (one whose number is 0), one MCU row above the strip's first row, and ends at one past
// the row below its last, so that the smoothing across rows sees the rows the one-thread decode
// sees. Any strip that warns or fails leaves the picture from the first such strip on to the
// picture's own run, so the pixels and messages are always the one-thread decode's. Internal to the
// picture unit and its tests.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <utility>
#include <vector>

#include <jpeglib.h>

#include "jpeg_picture/internal/codec_bridge.h"

namespace jpegpic {

// One strip: the iMCU rows [From, To) it decodes, its kept output rows [FirstRow, EndRow); the
// bytes of the picture's data that hold its scan data, [DataStart, DataEnd) (to the data's end
// for the strip that reaches the picture's last row: Last); its frame height.
struct StripSpan {
    std::uint32_t from = 0, to = 0;
    std::uint32_t firstRow = 0, endRow = 0;
    std::size_t dataStart = 0, dataEnd = 0;
    std::uint32_t frameHeight = 0;
    bool last = false;
};

// Where the restart points of a started single-scan decode of Data lie and which strips they
// allow: empty when the data or the decode does not qualify (no restart markers, markers that
// are not the sequence the frame needs, progressive or arithmetic data, quantised output ...) or
// when the picture is too small to gain.
struct StripPlan {
    std::vector<StripSpan> spans;
    std::size_t entropyStart = 0;   // the first byte after the scan header
    std::size_t sofHeight = 0;      // offset of the frame's height field
    std::uint32_t rowsPerIMCU = 0;  // output rows of an iMCU row
};
StripPlan PlanStrips(j_decompress_ptr d, const std::uint8_t* Data, std::size_t Size, int Threads);
// What PlanStrips asks of the decode alone, threads aside: false means no plan whatever the data,
// which then need not be waited for.
bool StripsMayServe(j_decompress_ptr d);

// The strips, each decoding from the start on a thread of its own, into the rows that begin at
// Row0 and lie Distance bytes apart. The calling thread only waits for them and reports their rows
// in order, so that every progress handler runs on it. Destroying it stops them and waits.
class StripCrew {
public:
    StripCrew(j_decompress_ptr d, const std::uint8_t* Data, StripPlan Plan, std::uint8_t* Row0,
              std::ptrdiff_t Distance);
    ~StripCrew();
    StripCrew(const StripCrew&) = delete;
    StripCrew& operator=(const StripCrew&) = delete;

    std::size_t Count() const { return plan_.spans.size(); }
    std::uint32_t EndRow(std::size_t Index) const { return plan_.spans[Index].endRow; }

    // A strip's datastream: pieces of the picture's data and of its own (which it holds, so it
    // stays where it was filled).
    struct Pieces : SourcePieces {
        Pieces() = default;
        Pieces(const Pieces&) = delete;
        Pieces& operator=(const Pieces&) = delete;
        JOCTET height[2]{};  // the strip's frame height, big-endian
    };
    // Waits until strip Index holds the rows above a picture row past Seen, or has ended; gives
    // that row: the strip's rows from its first to there hold their pixels and may be read.
    // Ended is set once the strip has decoded all it will.
    std::uint32_t AwaitRows(std::size_t Index, std::uint32_t Seen, bool& Ended);
    // For a strip that has ended: whether its rows are the one-thread decode's (it met neither a
    // warning nor a failure).
    bool Clean(std::size_t Index) const { return strips_[Index].clean; }

    // Stops every strip and waits for it; safe twice.
    void Stop() noexcept;
    // Once stopped: the rows each strip may have written, [first, end) (the row it was writing
    // when it stopped included).
    std::vector<std::pair<std::uint32_t, std::uint32_t>> Written() const;

private:
    struct Settings {
        unsigned scaleNum, scaleDenom;
        J_DCT_METHOD dctMethod;
        J_COLOR_SPACE outColorSpace;
        boolean fancyUpsampling;
        JDIMENSION outputWidth;
    };
    // Published by the strip's thread: the picture row its kept rows reach, and kEnded once it
    // has ended (clean is written before that, and read only after it).
    static constexpr std::uint32_t kEnded = std::uint32_t{1} << 31;
    struct Strip {
        std::thread thread;
        std::atomic<std::uint32_t> state{0};
        bool clean = false;
    };

    void Decode(std::size_t Index) noexcept;
    bool DecodeStrip(std::size_t Index) noexcept;
    void Publish(std::size_t Index, std::uint32_t State) noexcept;
    void StripPieces(std::size_t Index, Pieces& P) const;

    const std::uint8_t* data_;
    StripPlan plan_;
    Settings settings_{};
    std::uint8_t* row0_;
    std::ptrdiff_t distance_;
    std::atomic<bool> stop_{false};
    std::vector<Strip> strips_;
};

}  // namespace jpegpic
