#include "platform/streams.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/exceptions.h"
#include "platform/file_write.h"
#include "platform/format.h"
#include "platform/read_ahead.h"
#include "platform/safe_file.h"

namespace plat {

// ---------------------------------------------------------------- TStream

void TStream::ReadBuffer(void* Buffer, std::int64_t Count) {
    if (Count == 0) return;
    if (Count < 0) throw EReadError(msg::SReadError);
    auto* p = static_cast<std::uint8_t*>(Buffer);
    // A stream may hand over less than asked without being at its end (a pipe): keep asking.
    while (Count > 0) {
        std::int64_t n = Read(p, Count);
        if (n <= 0 || n > Count) throw EReadError(msg::SReadError);
        p += n;
        Count -= n;
    }
}

void TStream::WriteBuffer(const void* Buffer, std::int64_t Count) {
    if (Count == 0) return;
    if (Count < 0) throw EWriteError(msg::SWriteError);
    const auto* p = static_cast<const std::uint8_t*>(Buffer);
    while (Count > 0) {
        errno = 0;
        std::int64_t n = Write(p, Count);
        if (n <= 0 || n > Count) throw EWriteError(msg::SWriteError, errno);
        p += n;
        Count -= n;
    }
}

std::int64_t TStream::GetPosition() { return Seek(0, TSeekOrigin::soCurrent); }

void TStream::SetPosition(std::int64_t Pos) { Seek(Pos, TSeekOrigin::soBeginning); }

std::int64_t TStream::GetSize() {
    std::int64_t pos = Seek(0, TSeekOrigin::soCurrent);
    std::int64_t size = Seek(0, TSeekOrigin::soEnd);
    Seek(pos, TSeekOrigin::soBeginning);
    return size;
}

void TStream::SetSize(std::int64_t) {}

std::int64_t TStream::CopyFrom(TStream* Source, std::int64_t Count) {
    if (Count == 0) {
        Source->SetPosition(0);
        Count = Source->GetSize();
    }
    if (Count < 0) throw EReadError(msg::SReadError);
    constexpr std::int64_t kChunk = 1 << 16;
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min(Count, kChunk)));
    std::int64_t left = Count;
    while (left > 0) {
        std::int64_t n = std::min(left, kChunk);
        Source->ReadBuffer(buffer.data(), n);
        WriteBuffer(buffer.data(), n);
        left -= n;
    }
    return Count;
}

// ---------------------------------------------------------------- TMemoryStream

namespace {
// Far below what a 64-bit address space could hold; anything larger is refused before realloc.
constexpr std::int64_t kMaxMemoryStreamSize = std::int64_t{1} << 48;
}  // namespace

TMemoryStream::TMemoryStream() = default;

// A file may still be coming into the block (TReadAheadStream): it settles before the block goes.
TMemoryStream::~TMemoryStream() {
    TReadAheadStream::Settle(memory_, static_cast<std::size_t>(capacity_));
    std::free(memory_);
}

void TMemoryStream::SetCapacity(std::int64_t NewCapacity) {
    if (NewCapacity == capacity_) return;
    TReadAheadStream::Settle(memory_, static_cast<std::size_t>(capacity_));
    if (NewCapacity == 0) {
        std::free(memory_);
        memory_ = nullptr;
        capacity_ = 0;
        charge_.Resize(0);
        return;
    }
    if (NewCapacity < 0 || NewCapacity > kMaxMemoryStreamSize)
        throw EStreamError(msg::SMemoryStreamError);
    // Charged before the block is asked for: input larger than what is left is never read.
    charge_.Resize(static_cast<std::uint64_t>(NewCapacity));
    void* block = std::realloc(memory_, static_cast<std::size_t>(NewCapacity));
    if (block == nullptr) {
        charge_.Resize(static_cast<std::uint64_t>(capacity_));  // smaller: cannot fail
        throw EStreamError(msg::SMemoryStreamError);
    }
    memory_ = static_cast<std::uint8_t*>(block);
    capacity_ = NewCapacity;
}

void TMemoryStream::Grow(std::int64_t Needed, std::int64_t Wanted) {
    // Near the edge of the budget the geometric step may not fit where the bytes needed do.
    Wanted = std::min(Wanted, kMaxMemoryStreamSize);
    if (Wanted < Needed || static_cast<std::uint64_t>(Wanted - capacity_) > MemoryLeft())
        Wanted = Needed;
    SetCapacity(Wanted);
}

void TMemoryStream::SetSize(std::int64_t NewSize) {
    if (NewSize < 0) throw EStreamError(msg::SMemoryStreamError);
    // The first block is exactly the size asked (usually followed by one read of that many
    // bytes); later growth is geometric so that repeated small growth stays linear.
    if (NewSize == 0) {
        SetCapacity(0);
    } else if (NewSize > capacity_) {
        Grow(NewSize, capacity_ == 0 ? NewSize : std::max(NewSize, capacity_ + capacity_ / 2));
    }
    size_ = NewSize;
    if (position_ > size_) position_ = size_;
}

const void* TMemoryStream::Contents() const {
    if (!TReadAheadStream::AwaitBytes(memory_, static_cast<std::size_t>(size_)))
        throw EReadError(msg::SReadError);
    return memory_;
}

const std::uint8_t* TMemoryStream::ReadInPlace(std::int64_t Most, std::int64_t& Count) {
    Count = 0;
    if (Most <= 0 || position_ < 0 || position_ >= size_) return memory_;
    Count = std::min(Most, size_ - position_);
    const std::uint8_t* at = memory_ + position_;
    if (!TReadAheadStream::AwaitBytes(at, static_cast<std::size_t>(Count)))
        throw EReadError(msg::SReadError);
    position_ += Count;
    return at;
}

std::int64_t TMemoryStream::Read(void* Buffer, std::int64_t Count) {
    if (Count <= 0 || position_ < 0 || position_ >= size_) return 0;
    std::int64_t n = std::min(Count, size_ - position_);
    if (!TReadAheadStream::AwaitBytes(memory_ + position_, static_cast<std::size_t>(n)))
        throw EReadError(msg::SReadError);  // the file shrank while it was read
    std::memcpy(Buffer, memory_ + position_, static_cast<std::size_t>(n));
    position_ += n;
    return n;
}

std::int64_t TMemoryStream::Write(const void* Buffer, std::int64_t Count) {
    if (Count <= 0 || position_ < 0) return 0;
    if (Count > kMaxMemoryStreamSize - position_) throw EStreamError(msg::SMemoryStreamError);
    std::int64_t end = position_ + Count;
    if (end > capacity_) {
        // Geometric growth keeps a long run of small writes linear; rounded to whole pages.
        std::int64_t grown = std::max(end, capacity_ + capacity_ / 2);
        grown = (grown + 4095) & ~std::int64_t{4095};
        Grow(end, grown);
    }
    if (end > size_) {
        if (position_ > size_)
            std::memset(memory_ + size_, 0, static_cast<std::size_t>(position_ - size_));
        size_ = end;
    }
    std::memcpy(memory_ + position_, Buffer, static_cast<std::size_t>(Count));
    position_ = end;
    return Count;
}

std::int64_t TMemoryStream::Seek(std::int64_t Offset, TSeekOrigin Origin) {
    switch (Origin) {
        case TSeekOrigin::soBeginning: position_ = Offset; break;
        case TSeekOrigin::soCurrent: position_ += Offset; break;
        case TSeekOrigin::soEnd: position_ = size_ + Offset; break;
    }
    return position_;
}

void TMemoryStream::Clear() {
    SetCapacity(0);
    size_ = 0;
    position_ = 0;
}

void TMemoryStream::LoadFromStream(TStream* Stream) {
    Stream->SetPosition(0);
    std::int64_t count = Stream->GetSize();
    if (count < 0) {
        // No size to allocate at once: piece by piece, each growth charged, to the stream's end.
        SetSize(0);
        std::vector<std::uint8_t> piece(std::size_t{1} << 16);
        for (;;) {
            const std::int64_t n =
                Stream->Read(piece.data(), static_cast<std::int64_t>(piece.size()));
            if (n <= 0) break;
            Write(piece.data(), n);
        }
        position_ = 0;
        return;
    }
    SetSize(count);
    if (count != 0) Stream->ReadBuffer(memory_, count);
    position_ = 0;
}

void TMemoryStream::SaveToStream(TStream* Stream) {
    if (size_ != 0) Stream->WriteBuffer(Contents(), size_);
}

void TMemoryStream::LoadFromFile(const std::string& FileName) {
    TFileStream file(FileName, fmOpenRead);
    LoadFromStream(&file);
}

void TMemoryStream::SaveToFile(const std::string& FileName) {
    SaveFileSafely(FileName, [this](TStream* Stream) { SaveToStream(Stream); });
}

// ---------------------------------------------------------------- THandleStream

namespace {
// read() and write() move at most about 2 GiB per call on Linux; ask for less and loop.
constexpr std::int64_t kMaxTransfer = std::int64_t{1} << 30;

// A pipe handed over in non-blocking mode (a shell or parent may leave it so) has no data or
// room yet: wait for it rather than taking the moment for the end. False on any other error.
bool RetryLater(int Handle, short Events) {
    if (errno == EINTR) return true;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    pollfd p{Handle, Events, 0};
    return ::poll(&p, 1, -1) >= 0 || errno == EINTR;
}
}  // namespace

THandleStream::~THandleStream() {
    if (handle_ >= 0) ::close(handle_);
}

std::int64_t THandleStream::Read(void* Buffer, std::int64_t Count) {
    auto* p = static_cast<std::uint8_t*>(Buffer);
    std::int64_t done = 0;
    while (done < Count) {
        ssize_t n = ::read(handle_, p + done,
                           static_cast<std::size_t>(std::min(Count - done, kMaxTransfer)));
        if (n < 0 && RetryLater(handle_, POLLIN)) continue;
        if (n <= 0) break;
        done += n;
    }
    return done;
}

std::int64_t THandleStream::Write(const void* Buffer, std::int64_t Count) {
    return WriteInPieces(handle_, Buffer, Count);
}

std::int64_t THandleStream::Seek(std::int64_t Offset, TSeekOrigin Origin) {
    int whence = Origin == TSeekOrigin::soBeginning ? SEEK_SET
                 : Origin == TSeekOrigin::soCurrent ? SEEK_CUR
                                                    : SEEK_END;
    return ::lseek(handle_, static_cast<off_t>(Offset), whence);
}

void THandleStream::SetSize(std::int64_t NewSize) {
    std::int64_t pos = GetPosition();
    int rc;
    do {
        rc = ::ftruncate(handle_, static_cast<off_t>(NewSize));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) throw EWriteError(msg::SWriteError, errno);
    if (pos > NewSize) SetPosition(NewSize);
}

// ---------------------------------------------------------------- TFileStream

namespace {

int OpenFile(const std::string& FileName, unsigned Mode) {
    if (FileName.empty()) return -1;
    int flags = O_CLOEXEC;
    if (Mode == fmCreate) {
        flags |= O_RDWR | O_CREAT | O_TRUNC;
    } else {
        switch (Mode & 3u) {
            case fmOpenWrite: flags |= O_WRONLY; break;
            case fmOpenReadWrite: flags |= O_RDWR; break;
            default: flags |= O_RDONLY; break;
        }
    }
    // Only a regular file (or a link to one) is opened: a FIFO would block the open or every
    // read, a device has no content of a size, a folder none at all. Checked on the name first,
    // so that no device sees an open, then on what was opened, which O_NONBLOCK keeps from
    // blocking if a FIFO took the name in between.
    struct stat st {};
    if (::stat(FileName.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return -1;
    int fd;
    do {
        fd = ::open(FileName.c_str(), flags | O_NONBLOCK, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    const int status = ::fcntl(fd, F_GETFL);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || status < 0 ||
        ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

TFileStream::TFileStream(const std::string& FileName, unsigned Mode)
    : THandleStream(OpenFile(FileName, Mode)), fileName_(FileName) {
    if (handle_ < 0) {
        if (Mode == fmCreate)
            throw EFCreateError(Format(msg::SFCreateError, {ExpandFileName(FileName)}));
        throw EFOpenError(Format(msg::SFOpenError, {ExpandFileName(FileName)}));
    }
}

std::string ExpandFileName(const std::string& FileName) {
    std::string path;
    if (!FileName.empty() && FileName[0] == '/') {
        path = FileName;
    } else {
        std::vector<char> cwd(4096);
        while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
            if (errno != ERANGE) return FileName;
            cwd.resize(cwd.size() * 2);
        }
        path = cwd.data();
        path += '/';
        path += FileName;
    }
    // Lexical clean-up of "//", "." and "..", as the name is shown, without following links.
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string part = path.substr(i, j - i);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(std::move(part));
        }
        i = j + 1;
    }
    std::string out;
    for (const auto& part : parts) {
        out += '/';
        out += part;
    }
    if (out.empty()) out.push_back('/');
    if (path.size() > 1 && path.back() == '/' && out != "/") out += '/';
    return out;
}

}  // namespace plat
