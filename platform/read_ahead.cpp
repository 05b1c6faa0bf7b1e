#include "platform/read_ahead.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace plat {

namespace {

thread_local TReadAheadStream* current = nullptr;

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

TReadAheadStream::~TReadAheadStream() {
    stop_.store(true, std::memory_order_relaxed);
    if (thread_.joinable()) thread_.join();
    current = previous_;
}

void TReadAheadStream::Complete() noexcept {
    if (thread_.joinable()) thread_.join();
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
    const std::int64_t count = std::clamp<std::int64_t>(size_ - position_, 0, std::max<std::int64_t>(Count, 0));
    if (count >= kAheadFrom) {
        buffer_ = to;
        count_ = count;
        offset_ = position_;
        filledFrom_.store(count, std::memory_order_relaxed);
        try {
            thread_ = std::thread(&TReadAheadStream::Fill, this);
            position_ += count;
            return count;
        } catch (const std::system_error&) {
            buffer_ = nullptr;  // no thread to spare: read it now
        }
    }
    const std::int64_t n = ReadAt(handle_, to, count, position_);
    position_ += n;
    return n;
}

std::int64_t TReadAheadStream::Seek(std::int64_t Offset, TSeekOrigin Origin) {
    if (!regular_) return ::lseek(handle_, static_cast<off_t>(Offset),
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
    std::int64_t from = count_;
    while (from > 0 && !stop_.load(std::memory_order_relaxed)) {
        const std::int64_t begin = std::max<std::int64_t>(0, from - kPiece);
        // A file that shrank meanwhile leaves zeros, as a short read leaves them.
        ReadAt(handle_, buffer_ + begin, from - begin, offset_ + begin);
        from = begin;
        filledFrom_.store(from, std::memory_order_release);
        filledFrom_.notify_all();
    }
}

void TReadAheadStream::Wait(const std::uint8_t* Memory) noexcept {
    if (!thread_.joinable()) return;
    const std::int64_t at = Memory - buffer_;
    for (std::int64_t f = filledFrom_.load(std::memory_order_acquire); f > at;
         f = filledFrom_.load(std::memory_order_acquire)) {
        if (stop_.load(std::memory_order_relaxed)) return;
        filledFrom_.wait(f, std::memory_order_acquire);
    }
}

void TReadAheadStream::AwaitBytes(const void* Memory, std::size_t Count) noexcept {
    const auto p = reinterpret_cast<std::uintptr_t>(Memory);
    for (TReadAheadStream* s = current; s; s = s->previous_) {
        const auto b = reinterpret_cast<std::uintptr_t>(s->buffer_);
        if (s->buffer_ && p + Count > b && p < b + static_cast<std::uintptr_t>(s->count_))
            s->Wait(s->buffer_ + (std::max(p, b) - b));
    }
}

}  // namespace plat
