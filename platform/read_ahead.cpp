#include "platform/read_ahead.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <system_error>

namespace plat {

namespace {

thread_local TReadAheadStream* current = nullptr;

constexpr std::int64_t kPiece = std::int64_t{1} << 20;
// A front-to-back read starts small, so that its user waits only for a little.
constexpr std::int64_t kFirstPiece = std::int64_t{64} << 10;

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

TReadAheadStream::TReadAheadStream(int Handle, TReadOrder Order)
    : handle_(Handle), order_(Order), previous_(current) {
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
    for (Lane& l : lane_)
        if (l.thread.joinable()) l.thread.join();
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
    const bool front = order_ == TReadOrder::FrontToBack;
    if (count >= (front ? kFrontAheadFrom : kAheadFrom)) {
        buffer_ = to;
        count_ = count;
        offset_ = position_;
        cut_.store(count, std::memory_order_relaxed);
        const auto set = [](Lane& L, std::int64_t Start, std::int64_t End, bool Down) {
            L.start = Start;
            L.end = End;
            L.down = Down;
            L.frontier.store(Down ? End : Start, std::memory_order_relaxed);
        };
        if (front) {
            set(lane_[0], 0, count, false);
            lanes_ = 1;
        } else {
            const std::int64_t middle = count / 2 & ~std::int64_t{4095};
            set(lane_[0], middle, count, true);
            set(lane_[1], 0, middle, true);
            lanes_ = 2;
        }
        for (int i = 0; i < lanes_; ++i) {
            try {
                lane_[i].thread = std::thread(&TReadAheadStream::Fill, this, std::ref(lane_[i]));
            } catch (const std::system_error&) {
                Fill(lane_[i]);  // no thread to spare: this part now
            }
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

void TReadAheadStream::Fill(Lane& L) noexcept {
    // Bytes [Begin, End) from the file; what it does not give is zeroed and remembered.
    const auto piece = [this](std::int64_t Begin, std::int64_t End) {
        const std::int64_t got = ReadAt(handle_, buffer_ + Begin, End - Begin, offset_ + Begin);
        if (got == End - Begin) return;
        std::memset(buffer_ + Begin + got, 0, static_cast<std::size_t>(End - Begin - got));
        std::int64_t cut = cut_.load(std::memory_order_relaxed);
        while (Begin + got < cut && !cut_.compare_exchange_weak(cut, Begin + got, std::memory_order_release)) {
        }
    };
    if (L.down) {
        for (std::int64_t from = L.end; from > L.start;) {
            const std::int64_t begin = std::max(L.start, from - kPiece);
            piece(begin, from);
            from = begin;
            L.frontier.store(from, std::memory_order_release);
            L.frontier.notify_all();
        }
    } else {
        std::int64_t step = kFirstPiece;
        for (std::int64_t at = L.start; at < L.end; step = std::min(kPiece, step * 2)) {
            const std::int64_t end = std::min(L.end, at + step);
            piece(at, end);
            at = end;
            L.frontier.store(at, std::memory_order_release);
            L.frontier.notify_all();
        }
    }
}

// Waits until bytes [From, To) of the pending read are in; false when some never came.
bool TReadAheadStream::Wait(std::int64_t From, std::int64_t To) noexcept {
    for (int i = 0; i < lanes_; ++i) {
        Lane& l = lane_[i];
        if (To <= l.start || From >= l.end) continue;
        const std::int64_t need = l.down ? std::max(From, l.start) : std::min(To, l.end);
        for (std::int64_t f = l.frontier.load(std::memory_order_acquire); l.down ? f > need : f < need;
             f = l.frontier.load(std::memory_order_acquire)) {
            if (!l.thread.joinable()) break;  // filled on this thread, or joined: all in
            l.frontier.wait(f, std::memory_order_acquire);
        }
    }
    return To <= cut_.load(std::memory_order_acquire);
}

bool TReadAheadStream::AwaitBytes(const void* Memory, std::size_t Count) noexcept {
    const auto p = reinterpret_cast<std::uintptr_t>(Memory);
    bool whole = true;
    for (TReadAheadStream* s = current; s; s = s->previous_) {
        const auto b = reinterpret_cast<std::uintptr_t>(s->buffer_);
        if (s->buffer_ && p + Count > b && p < b + static_cast<std::uintptr_t>(s->count_))
            whole = s->Wait(static_cast<std::int64_t>(std::max(p, b) - b),
                            static_cast<std::int64_t>(std::min(p + Count, b + static_cast<std::uintptr_t>(s->count_)) - b)) &&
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

}  // namespace plat
