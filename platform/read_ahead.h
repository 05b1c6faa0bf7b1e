#pragma once
// Reading a picture's pixels while they are used: a stream over a file whose one large read (the
// pixel block of a BMP file) returns at once and is filled by two threads of its own, each from
// the end of its half towards its start (a bottom-up file's top row, which an encoder takes
// first, lies at the end), so that the faulting in and copying of the lower half is done by the
// time the encoder gets there. A user of the pixels on the same thread waits for the bytes it is
// about to read with AwaitBytes, which returns at once for any other memory. Hand it only to a
// reader whose large read is used that way (or after Complete): one that decodes its buffer at
// once, as the run-length BMP reader does, would meet bytes still arriving.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "platform/streams.h"

namespace plat {

// While it lives, AwaitBytes on the thread that made it waits for its pending read. Reads that
// are not large, or not from a regular file, are made at once as by THandleStream.
class TReadAheadStream : public TStream {
public:
    // Handle: an open file, borrowed (the caller closes it after this stream is gone).
    explicit TReadAheadStream(int Handle);
    ~TReadAheadStream() override;  // waits for the pending read
    TReadAheadStream(const TReadAheadStream&) = delete;
    TReadAheadStream& operator=(const TReadAheadStream&) = delete;

    std::int64_t Read(void* Buffer, std::int64_t Count) override;
    std::int64_t Write(const void*, std::int64_t) override { return 0; }
    std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override;
    std::int64_t GetSize() override { return size_; }

    // Waits until the pending read has filled everything (its buffer may then be used freely).
    void Complete() noexcept;

    // Waits until [Memory, Memory + Count) holds its bytes when a read-ahead of this thread is
    // bringing them in; at once otherwise.
    static void AwaitBytes(const void* Memory, std::size_t Count) noexcept;

    // Reads of at least this many bytes go ahead in the background.
    static constexpr std::int64_t kAheadFrom = std::int64_t{4} << 20;

private:
    void Fill(int Half) noexcept;
    void Wait(std::int64_t From, std::int64_t To) noexcept;

    int handle_;
    std::int64_t size_ = 0;
    std::int64_t position_ = 0;
    bool regular_ = false;
    TReadAheadStream* previous_;
    // The pending read: bytes [0, count_) of buffer_ from file offset offset_, in two halves:
    // [middle_, count_) filled from filledFrom_[0] to its end, [0, middle_) from filledFrom_[1]
    // to middle_ (each filledFrom_ falls to its half's start).
    std::uint8_t* buffer_ = nullptr;
    std::int64_t count_ = 0;
    std::int64_t middle_ = 0;
    std::int64_t offset_ = 0;
    std::atomic<std::int64_t> filledFrom_[2] = {0, 0};
    std::atomic<bool> stop_{false};
    std::thread threads_[2];
};

}  // namespace plat
