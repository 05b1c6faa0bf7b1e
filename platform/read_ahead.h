#pragma once
// Reading a file's bytes while they are used: a stream over a file whose one large read returns
// at once and is filled by a thread of its own from the first byte on, in small pieces first,
// for a user that takes the bytes in file order (a JPEG decoder), so that faulting in and
// copying the rest is done on another core by the time the user gets there. A user of the
// bytes on the same thread waits for those it is about to read with AwaitBytes, which returns at
// once for any other memory (a memory stream's reads wait through it). Hand it only to a reader
// whose large read is used that way (or after Complete): one that decodes its buffer at once, as
// the BMP reader does, would meet bytes still arriving.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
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

    // True when the file gave fewer bytes than its size promised (it shrank while it was read):
    // the missing ones are zeros.
    bool CutShort() const noexcept { return cut_.load(std::memory_order_acquire) < count_; }

    // Waits until [Memory, Memory + Count) holds its bytes when a read-ahead of this thread is
    // bringing them in; at once otherwise. False when some of them never came (the file shrank
    // while it was read; they are zeros).
    [[nodiscard]] static bool AwaitBytes(const void* Memory, std::size_t Count) noexcept;

    // For memory about to be freed or moved: finishes any read-ahead of this thread into it and
    // forgets it, so that no thread writes there afterwards.
    static void Settle(const void* Memory, std::size_t Count) noexcept;

    // Reads of at least this many bytes go ahead in the background.
    static constexpr std::int64_t kAheadFrom = std::int64_t{1} << 20;

private:
    void Fill() noexcept;
    bool Wait(std::int64_t To) noexcept;

    int handle_;
    std::int64_t size_ = 0;
    std::int64_t position_ = 0;
    bool regular_ = false;
    TReadAheadStream* previous_;
    // The pending read: bytes [0, count_) of buffer_ from file offset offset_.
    std::uint8_t* buffer_ = nullptr;
    std::int64_t count_ = 0;
    std::int64_t offset_ = 0;
    // Bytes [0, filled_) are in.
    std::atomic<std::int64_t> filled_{0};
    std::thread filler_;
    // The first byte of the pending read that the file did not give (count_ when none).
    std::atomic<std::int64_t> cut_{0};
};

// Asks the kernel to bring the first Bytes (at most kHintAtMost) of the regular file at Path into
// memory for a read that comes soon, and returns without waiting for them. Anything but a regular
// file is not even opened, since opening a FIFO or a device does something of its own. A hint:
// whatever fails is ignored.
void HintRead(const std::string& Path, std::int64_t Bytes) noexcept;

inline constexpr std::int64_t kHintAtMost = std::int64_t{64} << 20;

}  // namespace plat
