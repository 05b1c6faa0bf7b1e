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
    Complete();
    current = previous_;
}

void TReadAheadStream::Complete() noexcept {
    for (std::thread& t : threads_)
        if (t.joinable()) t.join();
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
        middle_ = count / 2 & ~std::int64_t{4095};
        offset_ = position_;
        filledFrom_[0].store(count, std::memory_order_relaxed);
        filledFrom_[1].store(middle_, std::memory_order_relaxed);
        try {
            threads_[0] = std::thread(&TReadAheadStream::Fill, this, 0);
        } catch (const std::system_error&) {
            buffer_ = nullptr;  // no thread to spare: read it now
        }
        if (buffer_) {
            try {
                threads_[1] = std::thread(&TReadAheadStream::Fill, this, 1);
            } catch (const std::system_error&) {
                ReadAt(handle_, to, middle_,
                       position_);  // the lower half now, the upper one meanwhile
                filledFrom_[1].store(0, std::memory_order_release);
            }
            position_ += count;
            return count;
        }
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

void TReadAheadStream::Fill(int Half) noexcept {
    const std::int64_t start = Half == 0 ? middle_ : 0;
    std::int64_t from = Half == 0 ? count_ : middle_;
    std::atomic<std::int64_t>& filled = filledFrom_[Half];
    while (from > start && !stop_.load(std::memory_order_relaxed)) {
        const std::int64_t begin = std::max(start, from - kPiece);
        // A file that shrank meanwhile leaves zeros, as a short read leaves them.
        ReadAt(handle_, buffer_ + begin, from - begin, offset_ + begin);
        from = begin;
        filled.store(from, std::memory_order_release);
        filled.notify_all();
    }
}

// Waits until bytes [From, To) of the pending read are in.
void TReadAheadStream::Wait(std::int64_t From, std::int64_t To) noexcept {
    for (int half = 0; half < 2; ++half) {
        const std::int64_t start = half == 0 ? middle_ : 0;
        const std::int64_t end = half == 0 ? count_ : middle_;
        if (To <= start || From >= end) continue;
        const std::int64_t need = std::max(From, start);
        std::atomic<std::int64_t>& filled = filledFrom_[half];
        for (std::int64_t f = filled.load(std::memory_order_acquire); f > need;
             f = filled.load(std::memory_order_acquire)) {
            if (stop_.load(std::memory_order_relaxed) || !threads_[half].joinable()) return;
            filled.wait(f, std::memory_order_acquire);
        }
    }
}

void TReadAheadStream::AwaitBytes(const void* Memory, std::size_t Count) noexcept {
    const auto p = reinterpret_cast<std::uintptr_t>(Memory);
    for (TReadAheadStream* s = current; s; s = s->previous_) {
        const auto b = reinterpret_cast<std::uintptr_t>(s->buffer_);
        if (s->buffer_ && p + Count > b && p < b + static_cast<std::uintptr_t>(s->count_))
            s->Wait(static_cast<std::int64_t>(std::max(p, b) - b),
                    static_cast<std::int64_t>(p + Count - b));
    }
}

}  // namespace plat
