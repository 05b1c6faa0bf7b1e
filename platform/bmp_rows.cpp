#include "platform/bmp_rows.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>

#include "platform/dib.h"
#include "platform/exceptions.h"
#include "platform/limits.h"

namespace plat {

TBmpRowReader::TBmpRowReader(int Handle, const TBMPLayout& Layout)
    : handle_(Handle),
      width_(Layout.Width),
      height_(Layout.Height),
      topDown_(Layout.TopDown),
      rowBytes_(dib::RowLength(Layout.Width, 24)),
      dataPosition_(Layout.DataPosition),
      failedAt_(INT_MAX) {
    if (width_ <= 0 || height_ <= 0 || Layout.Bits != 24 || Layout.Compression != 0)
        throw EReadError(msg::SReadError);
    // The limit the BMP reader applies to the bitmap it would make (its rows and a slack row; the
    // product fits 64 bits for any 31-bit size).
    CheckPixelMemory(static_cast<std::uint64_t>(rowBytes_) *
                     (static_cast<std::uint64_t>(height_) + 1));
    struct stat st {};
    if (::fstat(Handle, &st) != 0) throw EReadError(msg::SReadError);
    fileSize_ = st.st_size;
    pieceRows_ = static_cast<int>(std::clamp<std::int64_t>(kPieceBytes / rowBytes_, 1, height_));
    pieces_ = (height_ + pieceRows_ - 1) / pieceRows_;
    pieceBytes_ = static_cast<std::size_t>(rowBytes_) * static_cast<std::size_t>(pieceRows_);
    buffers_.resize(pieceBytes_ * kPiecesAhead);
    if (pieces_ > 1) {
        try {
            reader_ = std::thread(&TBmpRowReader::ReadAhead, this);
        } catch (const std::system_error&) {
            // No thread to spare: Row reads each piece when it gets there.
        }
    }
}

TBmpRowReader::~TBmpRowReader() {
    stop_.store(true, std::memory_order_relaxed);
    taken_.store(INT_MAX / 2, std::memory_order_release);  // wakes a reader waiting for room
    taken_.notify_all();
    if (reader_.joinable()) reader_.join();
}

const std::uint8_t* TBmpRowReader::Row(int Y) {
    if (Y < 0 || Y >= height_) throw EReadError(msg::SReadError);
    const int piece = Y / pieceRows_;
    if (piece != current_) {
        if (!reader_.joinable() || piece < current_) {
            if (reader_.joinable()) {
                // Taken out of order: the reader is stopped and this one reads for itself.
                stop_.store(true, std::memory_order_relaxed);
                taken_.store(INT_MAX / 2, std::memory_order_release);
                taken_.notify_all();
                reader_.join();
            }
            if (!ReadPiece(piece)) throw EReadError(msg::SReadError);
        } else {
            taken_.store(piece, std::memory_order_release);
            taken_.notify_all();
            for (int r = ready_.load(std::memory_order_acquire); r <= piece;
                 r = ready_.load(std::memory_order_acquire))
                ready_.wait(r, std::memory_order_acquire);
            if (failedAt_.load(std::memory_order_acquire) <= piece)
                throw EReadError(msg::SReadError);
        }
        current_ = piece;
    }
    const int first = piece * pieceRows_;
    const int rows = std::min(pieceRows_, height_ - first);
    // The piece holds its rows in file order.
    const int index = topDown_ ? Y - first : first + rows - 1 - Y;
    return Buffer(piece) + static_cast<std::size_t>(index) * static_cast<std::size_t>(rowBytes_);
}

void TBmpRowReader::ReadAhead() noexcept {
    for (int k = 0; k < pieces_; ++k) {
        for (int t = taken_.load(std::memory_order_acquire); k >= t + kPiecesAhead;
             t = taken_.load(std::memory_order_acquire))
            taken_.wait(t, std::memory_order_acquire);
        if (stop_.load(std::memory_order_relaxed)) break;
        if (!ReadPiece(k)) {
            failedAt_.store(k, std::memory_order_release);
            k = pieces_;  // nothing after it is read
        }
        ready_.store(std::min(k + 1, pieces_), std::memory_order_release);
        ready_.notify_all();
    }
    // Whatever ends the reading, a waiter wakes.
    ready_.store(pieces_, std::memory_order_release);
    ready_.notify_all();
}

bool TBmpRowReader::ReadPiece(int Index) noexcept {
    const int first = Index * pieceRows_;
    const int rows = std::min(pieceRows_, height_ - first);
    // The piece's rows in file order: the file's first of them is the bottom one when bottom-up.
    const std::int64_t fileRow = topDown_ ? first : std::int64_t{height_} - first - rows;
    const std::int64_t from = dataPosition_ + fileRow * rowBytes_;
    const std::int64_t count = rows * rowBytes_;
    // What the file had when it was measured; the rest of the piece are rows it lacks.
    const std::int64_t expected = std::clamp<std::int64_t>(fileSize_ - from, 0, count);
    std::uint8_t* b = Buffer(Index);
    std::int64_t done = 0;
    while (done < expected) {
        const ssize_t n = ::pread(handle_, b + done, static_cast<std::size_t>(expected - done),
                                  static_cast<off_t>(from + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += n;
    }
    std::memset(b + expected, 0, static_cast<std::size_t>(count - expected));
    return true;
}

}  // namespace plat
