#include "platform/read_ahead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace plat {

namespace {

thread_local TReadAheadStream* current = nullptr;

// The first piece is small, so that the user waits only for a little; then they double.
constexpr std::int64_t kFirstPiece = std::int64_t{64} << 10;
constexpr std::int64_t kPiece = std::int64_t{1} << 20;

// pread until Count bytes or the end of the file; gives the bytes read.
std::int64_t ReadAt(int Handle, std::uint8_t* To, std::int64_t Count, std::int64_t Offset) {
    std::int64_t done = 0;
    while (done < Count) {
        const ssize_t n = ::pread(Handle, To + done, static_cast<std::size_t>(Count - done),
                                  static_cast<off_t>(Offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
    }
    return done;
}

}  // namespace

TReadAheadStream::TReadAheadStream(int Handle) : handle_(Handle), previous_(current) {
    struct stat st {};
    if (::fstat(Handle, &st) == 0 && S_ISREG(st.st_mode)) {
        regular_ = true;
        size_ = st.st_size;
    }
    const off_t at = ::lseek(Handle, 0, SEEK_CUR);
    position_ = at < 0 ? 0 : at;
    current = this;
}

// The read is finished rather than stopped: what it fills may outlive this stream.
TReadAheadStream::~TReadAheadStream() {
    Complete();
    current = previous_;
}

void TReadAheadStream::Complete() noexcept {
    if (filler_.joinable()) filler_.join();
}

std::int64_t TReadAheadStream::Read(void* Buffer, std::int64_t Count) {
    Complete();  // one pending read at a time
    auto* to = static_cast<std::uint8_t*>(Buffer);
    if (!regular_) {
        std::int64_t done = 0;
        while (done < Count) {
            const ssize_t r = ::read(handle_, to + done, static_cast<std::size_t>(Count - done));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            done += r;
        }
        return done;
    }
    const std::int64_t count =
        std::clamp<std::int64_t>(size_ - position_, 0, std::max<std::int64_t>(Count, 0));
    if (count >= kAheadFrom) {
        buffer_ = to;
        count_ = count;
        offset_ = position_;
        cut_.store(count, std::memory_order_relaxed);
        filled_.store(0, std::memory_order_relaxed);
        try {
            filler_ = std::thread(&TReadAheadStream::Fill, this);
        } catch (const std::system_error&) {
            Fill();  // no thread to spare: all of it now
        }
        position_ += count;
        return count;
    }
    const std::int64_t n = ReadAt(handle_, to, count, position_);
    position_ += n;
    return n;
}

std::int64_t TReadAheadStream::Seek(std::int64_t Offset, TSeekOrigin Origin) {
    if (!regular_)
        return ::lseek(handle_, static_cast<off_t>(Offset),
                       Origin == TSeekOrigin::soBeginning ? SEEK_SET
                       : Origin == TSeekOrigin::soCurrent ? SEEK_CUR
                                                          : SEEK_END);
    const std::int64_t to = Origin == TSeekOrigin::soBeginning ? Offset
                            : Origin == TSeekOrigin::soCurrent ? position_ + Offset
                                                               : size_ + Offset;
    if (to < 0) return -1;
    position_ = to;
    return position_;
}

void TReadAheadStream::Fill() noexcept {
    std::int64_t step = kFirstPiece;
    for (std::int64_t at = 0; at < count_; step = std::min(kPiece, step * 2)) {
        const std::int64_t end = std::min(count_, at + step);
        const std::int64_t got = ReadAt(handle_, buffer_ + at, end - at, offset_ + at);
        if (got < end - at) {
            // What the file no longer has is zeros, and remembered.
            std::memset(buffer_ + at + got, 0, static_cast<std::size_t>(count_ - at - got));
            cut_.store(at + got, std::memory_order_relaxed);
            at = count_;
        } else {
            at = end;
        }
        filled_.store(at, std::memory_order_release);
        filled_.notify_all();
    }
}

// Waits until bytes [0, To) of the pending read are in; false when some never came.
bool TReadAheadStream::Wait(std::int64_t To) noexcept {
    for (std::int64_t f = filled_.load(std::memory_order_acquire); f < To;
         f = filled_.load(std::memory_order_acquire)) {
        if (!filler_.joinable()) break;  // filled on this thread, or joined: all in
        filled_.wait(f, std::memory_order_acquire);
    }
    return To <= cut_.load(std::memory_order_acquire);
}

bool TReadAheadStream::AwaitBytes(const void* Memory, std::size_t Count) noexcept {
    const auto p = reinterpret_cast<std::uintptr_t>(Memory);
    bool whole = true;
    for (TReadAheadStream* s = current; s; s = s->previous_) {
        const auto b = reinterpret_cast<std::uintptr_t>(s->buffer_);
        if (s->buffer_ && p + Count > b && p < b + static_cast<std::uintptr_t>(s->count_))
            whole = s->Wait(static_cast<std::int64_t>(
                        std::min(p + Count, b + static_cast<std::uintptr_t>(s->count_)) - b)) &&
                    whole;
    }
    return whole;
}

void TReadAheadStream::Settle(const void* Memory, std::size_t Count) noexcept {
    const auto p = reinterpret_cast<std::uintptr_t>(Memory);
    for (TReadAheadStream* s = current; s; s = s->previous_) {
        const auto b = reinterpret_cast<std::uintptr_t>(s->buffer_);
        if (s->buffer_ && p + Count > b && p < b + static_cast<std::uintptr_t>(s->count_)) {
            s->Complete();
            s->buffer_ = nullptr;  // the memory goes: nothing of it is awaited any more
        }
    }
}

void HintRead(const std::string& Path, std::int64_t Bytes) noexcept {
    struct stat st {};
    if (Bytes <= 0 || ::stat(Path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    // Not blocking and checked again: the name may have come to stand for something else.
    const int fd = ::open(Path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        (void)::posix_fadvise(fd, 0, static_cast<off_t>(std::min(Bytes, kHintAtMost)),
                              POSIX_FADV_WILLNEED);
    ::close(fd);
}

}  // namespace plat
