#pragma once
// The rows of an uncompressed 24-bit BMP file, top row first, read from the file a piece at a
// time for a reader that takes each row once in that order (an encoder): the picture is never
// held whole, so no memory of its size is made and cleared. A thread of its own reads the next
// pieces while the current one is used. Each row is the bytes the BMP reader would put in that
// row of its bitmap: rows the file lacks are zeros, as are the missing bytes of a row cut short
// by the file's end.
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/bmp_file.h"

namespace plat {

class TBmpRowReader {
public:
    // Handle: the open file, borrowed until this reader is gone. Layout: the file's layout
    // (ReadBMPLayout), 24 bits and uncompressed, of some size. Raises the BMP reader's
    // EOutOfMemory for a picture past the pixel limit.
    TBmpRowReader(int Handle, const TBMPLayout& Layout);
    ~TBmpRowReader();
    TBmpRowReader(const TBmpRowReader&) = delete;
    TBmpRowReader& operator=(const TBmpRowReader&) = delete;

    int Width() const { return width_; }
    int Height() const { return height_; }
    // Row Y (0 is the top row), valid until the next call; rows are taken in order (one taken
    // again, or one before it, is read anew). EReadError when the file gives fewer bytes than it
    // had when this reader was made (it shrank, or could not be read).
    const std::uint8_t* Row(int Y);

    // Bytes read from the file at a time (whole rows, at least one), and pieces read ahead.
    static constexpr std::int64_t kPieceBytes = std::int64_t{256} << 10;
    static constexpr int kPiecesAhead = 4;

private:
    // Reads piece Index into its buffer; false when the file gave fewer bytes than it had.
    bool ReadPiece(int Index) noexcept;
    void ReadAhead() noexcept;
    std::uint8_t* Buffer(int Index) {
        return buffers_.data() + static_cast<std::size_t>(Index % kPiecesAhead) * pieceBytes_;
    }

    int handle_;
    int width_;
    int height_;
    bool topDown_;
    std::int64_t rowBytes_;
    std::int64_t dataPosition_;
    std::int64_t fileSize_ = 0;
    int pieceRows_ = 1;
    int pieces_ = 0;
    std::size_t pieceBytes_ = 0;
    std::vector<std::uint8_t> buffers_;
    int current_ = -1;  // the piece whose rows Row gives
    // Pieces [0, ready_) are read (or failed, from failedAt_ on); the reader fills piece k once
    // k < taken_ + kPiecesAhead, taken_ being the piece in use.
    std::atomic<int> ready_{0};
    std::atomic<int> taken_{0};
    std::atomic<int> failedAt_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

}  // namespace plat
