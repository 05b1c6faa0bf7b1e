#include "platform/bmp_band_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/bitmap.h"
#include "platform/bmp_file.h"
#include "platform/exceptions.h"
#include "platform/file_write.h"
#include "platform/format.h"
#include "platform/streams.h"

namespace plat {

namespace {

// Takes WriteBMP's output at its file positions, leaving out the bytes that the band writer has
// already written from the very same memory (WriteBMP hands the pixel block over in place when it
// can); anything else, a copied row, another header or layout, is written where it belongs.
class TFinishStream : public TStream {
public:
    TFinishStream(int Handle, std::int64_t SkipBegin, std::int64_t SkipEnd,
                  const std::uint8_t* SkipMemory)
        : handle_(Handle), skipBegin_(SkipBegin), skipEnd_(SkipEnd), skipMemory_(SkipMemory) {}

    std::int64_t Read(void*, std::int64_t) override { return 0; }
    std::int64_t Write(const void* Buffer, std::int64_t Count) override {
        const auto* p = static_cast<const std::uint8_t*>(Buffer);
        const std::int64_t from = std::max(position_, skipBegin_);
        const std::int64_t to = std::min(position_ + Count, skipEnd_);
        std::int64_t done;
        if (from < to && p + (from - position_) == skipMemory_ + (from - skipBegin_)) {
            done = WriteInPieces(handle_, p, from - position_, position_);
            if (done == from - position_) {
                const std::int64_t rest = position_ + Count - to;
                done = to - position_ + WriteInPieces(handle_, p + (to - position_), rest, to);
            }
        } else {
            done = WriteInPieces(handle_, p, Count, position_);
        }
        position_ += done;
        end_ = std::max(end_, position_);
        return done;
    }
    std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override {
        position_ = Origin == TSeekOrigin::soBeginning ? Offset
                    : Origin == TSeekOrigin::soCurrent ? position_ + Offset
                                                       : end_ + Offset;
        return position_;
    }
    std::int64_t End() const { return end_; }

private:
    int handle_;
    std::int64_t skipBegin_, skipEnd_;
    const std::uint8_t* skipMemory_;
    std::int64_t position_ = 0;
    std::int64_t end_ = 0;
};

}  // namespace

TBmpBandWriter::TBmpBandWriter(int Handle) : handle_(Handle) {}

TBmpBandWriter::~TBmpBandWriter() { Stop(); }

void TBmpBandWriter::Stop() noexcept {
    state_.fetch_or(1, std::memory_order_acq_rel);
    state_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void TBmpBandWriter::RowsFinal(const TBitmap& Bitmap, int Rows) noexcept {
    if (bitmap_ == nullptr) {
        bitmap_ = &Bitmap;
        const TPixelFormat format = Bitmap.PixelFormat();
        rowLen_ = Bitmap.RowBytes();
        height_ = Bitmap.Height();
        enabled_ = (format == pf24bit || format == pf8bit) && !Bitmap.TopDown() && height_ > 0 &&
                   Bitmap.RowDistance() == -rowLen_;
        if (!enabled_) return;
        top_ = Bitmap.ScanLine(0);
        // The layout WriteBMP gives these formats: file header, information header, and for
        // 8 bits a table of 256 entries. Should it differ, Finish writes over every band.
        dataOffset_ = 14 + 40 + (format == pf8bit ? 256 * 4 : 0);
        bandRows_ = static_cast<int>(std::max<std::int64_t>(1, kWritePiece / rowLen_));
        try {
            thread_ = std::thread(&TBmpBandWriter::Run, this);
        } catch (const std::system_error&) {
            enabled_ = false;  // Finish writes it all
        }
    }
    if (!enabled_ || &Bitmap != bitmap_) return;
    Rows = std::min(Rows, height_);
    if (Rows - notified_ < bandRows_ && Rows < height_) return;
    notified_ = Rows;
    state_.store(std::int64_t{Rows} * 2, std::memory_order_release);
    state_.notify_one();
}

void TBmpBandWriter::Run() noexcept {
    int done = 0;
    for (;;) {
        const std::int64_t state = state_.load(std::memory_order_acquire);
        if (state & 1) return;
        const int ready = static_cast<int>(state / 2);
        if (ready == done) {
            if (done == height_) return;
            state_.wait(state, std::memory_order_acquire);
            continue;
        }
        // Rows done..ready-1 lie below one another in memory, the lowest address the lowest
        // row, as they lie in the file.
        const std::int64_t count = std::int64_t{ready - done} * rowLen_;
        const std::uint8_t* from = top_ - std::int64_t{ready - 1} * rowLen_;
        const std::int64_t at = dataOffset_ + std::int64_t{height_ - ready} * rowLen_;
        if (WriteInPieces(handle_, from, count, at) != count) return;  // Finish writes them
        done = ready;
        written_.store(done, std::memory_order_release);
    }
}

void TBmpBandWriter::Finish(const TBitmap& Bitmap) {
    Stop();
    // The same pixels (Bitmap may share them with the one that was filled) in the same layout.
    const bool same = enabled_ && Bitmap.Height() == height_ && Bitmap.RowBytes() == rowLen_ &&
                      Bitmap.RowDistance() == -rowLen_ && Bitmap.ScanLine(0) == top_;
    const int rows = same ? written_.load(std::memory_order_acquire) : 0;
    const std::int64_t skipEnd = dataOffset_ + std::int64_t{height_} * rowLen_;
    const std::int64_t skipBegin = skipEnd - std::int64_t{rows} * rowLen_;
    const std::uint8_t* skipMemory = rows > 0 ? top_ - std::int64_t{rows - 1} * rowLen_ : nullptr;
    TFinishStream stream(handle_, rows > 0 ? skipBegin : 0, rows > 0 ? skipEnd : 0, skipMemory);
    WriteBMP(&stream, Bitmap);
    // Bands written past the end of another layout must not stay.
    if (enabled_) {
        int rc;
        do {
            rc = ::ftruncate(handle_, static_cast<off_t>(stream.End()));
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) throw EWriteError(msg::SWriteError);
    }
    if (::lseek(handle_, static_cast<off_t>(stream.End()), SEEK_SET) < 0)
        throw EWriteError(msg::SWriteError);
}

}  // namespace plat
