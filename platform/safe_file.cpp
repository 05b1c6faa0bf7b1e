#include "platform/safe_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/exceptions.h"
#include "platform/format.h"

namespace plat {
namespace {

std::atomic<bool> gUnnamedAllowed{true};

[[noreturn]] void CreateError(const std::string& FileName) {
    throw EFCreateError(Format(msg::SFCreateError, {ExpandFileName(FileName)}));
}

[[noreturn]] void WriteError() { throw EWriteError(msg::SWriteError); }

std::string DirectoryOf(const std::string& Path) {
    const auto slash = Path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return Path.substr(0, slash);
}

std::string BaseOf(const std::string& Path) {
    const auto slash = Path.rfind('/');
    return slash == std::string::npos ? Path : Path.substr(slash + 1);
}

// The file a save must replace: symbolic links are followed to the name they finally lead to
// (which need not exist yet), relative link contents being taken from the link's own folder.
// Gives the name unchanged when it is no link.
bool ResolveLinks(std::string& Path) {
    for (int depth = 0; depth < 40; ++depth) {
        struct stat st {};
        if (lstat(Path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
        std::string target(PATH_MAX, '\0');
        const ssize_t n = readlink(Path.c_str(), target.data(), target.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return false;
        target.resize(static_cast<std::size_t>(n));
        if (target.front() != '/') target = DirectoryOf(Path) + "/" + target;
        Path = std::move(target);
    }
    return false;  // a loop of links
}

class TFd {
public:
    explicit TFd(int Fd = -1) : fd_(Fd) {}
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    ~TFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int Get() const { return fd_; }
    int Release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    bool Valid() const { return fd_ >= 0; }
    void Reset(int Fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = Fd;
    }
    // close() is where a delayed write error (a full disk, NFS) shows; after EINTR the handle
    // is gone, as Linux does it.
    bool Close() {
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc == 0 || errno == EINTR;
    }

private:
    int fd_;
};

// A stream over a descriptor that someone else closes.
class TBorrowedStream : public THandleStream {
public:
    using THandleStream::THandleStream;
    ~TBorrowedStream() override { handle_ = -1; }
};

// ".pv-" and six letters or digits: short, so that a name of 255 bytes can still be saved.
std::string ShortTemporaryName() {
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t bits = 0;
    if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
        bits = static_cast<std::uint64_t>(
                   std::chrono::steady_clock::now().time_since_epoch().count()) ^
               (static_cast<std::uint64_t>(getpid()) << 32) ^
               (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
    }
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string name = ".pv-";
    for (int i = 0; i < 6; ++i) {
        name += kDigits[bits % 62];
        bits /= 62;
    }
    return name;
}

// ---------------------------------------------------------------- names removed on a signal

// Temporary names that exist while a save is under way, kept where a signal handler can read
// them without locks or allocation: a folder handle and a short name per slot.
constexpr int kCaughtSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kCaughtCount = 3;
constexpr std::size_t kSlotCount = 64;
constexpr std::size_t kNameCapacity = 16;

struct PendingSlot {
    std::atomic<int> dirFd{-1};  // -1: free; set last, once the name is in place
    char name[kNameCapacity] = {};
};

PendingSlot gPending[kSlotCount];
std::mutex gPendingMutex;  // guards the fields below and the claiming of slots
int gPendingCount = 0;
struct sigaction gPrevious[kCaughtCount];
bool gCaught[kCaughtCount] = {};

void RemovePendingOnSignal(int Sig, siginfo_t* Info, void* Context) {
    const int savedErrno = errno;
    for (PendingSlot& slot : gPending) {
        const int dirFd = slot.dirFd.load(std::memory_order_acquire);
        if (dirFd >= 0) unlinkat(dirFd, slot.name, 0);
    }
    int i = 0;
    while (i < kCaughtCount && kCaughtSignals[i] != Sig) ++i;
    if (i < kCaughtCount) {
        const struct sigaction& previous = gPrevious[i];
        if ((previous.sa_flags & SA_SIGINFO) != 0) {
            previous.sa_sigaction(Sig, Info, Context);
        } else if (previous.sa_handler == SIG_DFL) {
            // The default action ends the process, by this signal: it arrives once this
            // handler returns and the signal is unblocked again.
            sigaction(Sig, &previous, nullptr);
            raise(Sig);
        } else if (previous.sa_handler != SIG_IGN) {
            previous.sa_handler(Sig);
        }
    }
    errno = savedErrno;
}

void CatchSignals() {
    for (int i = 0; i < kCaughtCount; ++i) {
        gCaught[i] = false;
        struct sigaction current {};
        if (sigaction(kCaughtSignals[i], nullptr, &current) != 0) continue;
        // An ignored signal ends nothing, so it leaves nothing to remove.
        if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN) continue;
        gPrevious[i] = current;
        struct sigaction ours {};
        ours.sa_sigaction = RemovePendingOnSignal;
        ours.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&ours.sa_mask);
        for (int s : kCaughtSignals) sigaddset(&ours.sa_mask, s);
        gCaught[i] = sigaction(kCaughtSignals[i], &ours, nullptr) == 0;
    }
}

void ReleaseSignals() {
    for (int i = 0; i < kCaughtCount; ++i) {
        if (!gCaught[i]) continue;
        gCaught[i] = false;
        // A handler installed after ours has taken over (and may chain to ours); leave it be.
        struct sigaction current {};
        if (sigaction(kCaughtSignals[i], nullptr, &current) == 0 &&
            (current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == RemovePendingOnSignal)
            sigaction(kCaughtSignals[i], &gPrevious[i], nullptr);
    }
}

// Keeps a temporary name on the list that SIGINT, SIGTERM and SIGHUP remove, for as long as
// it lives. With every slot taken (64 saves at once) the name goes unguarded.
class TPendingName {
public:
    TPendingName(int DirFd, const std::string& Name) {
        if (Name.size() >= kNameCapacity) return;
        std::lock_guard<std::mutex> lock(gPendingMutex);
        for (PendingSlot& slot : gPending) {
            if (slot.dirFd.load(std::memory_order_relaxed) < 0) {
                slot_ = &slot;
                break;
            }
        }
        if (slot_ == nullptr) return;
        if (gPendingCount++ == 0) CatchSignals();
        Name.copy(slot_->name, Name.size());
        slot_->name[Name.size()] = '\0';
        slot_->dirFd.store(DirFd, std::memory_order_release);
    }
    TPendingName(const TPendingName&) = delete;
    TPendingName& operator=(const TPendingName&) = delete;
    ~TPendingName() {
        if (slot_ == nullptr) return;
        std::lock_guard<std::mutex> lock(gPendingMutex);
        slot_->dirFd.store(-1, std::memory_order_release);
        if (--gPendingCount == 0) ReleaseSignals();
    }

private:
    PendingSlot* slot_ = nullptr;
};

// ---------------------------------------------------------------- the new content's file

// The new content in the target's folder: an unnamed file that gets a name only when complete,
// or, where the file system has none, a named one. Any name it has is removed unless committed.
class TTemporary {
public:
    explicit TTemporary(int DirFd) : dirFd_(DirFd) {}
    TTemporary(const TTemporary&) = delete;
    TTemporary& operator=(const TTemporary&) = delete;
    ~TTemporary() {
        if (!name_.empty()) unlinkat(dirFd_, name_.c_str(), 0);
    }

    // False (errno set) when the folder takes neither kind of file.
    bool Open(mode_t Mode) {
        if (gUnnamedAllowed.load()) {
            fd_.Reset(openat(dirFd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, Mode));
            if (fd_.Valid()) return true;
        }
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::string name = ShortTemporaryName();
            fd_.Reset(openat(dirFd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, Mode));
            if (fd_.Valid()) {
                name_ = name;
                pending_.emplace(dirFd_, name_);
                return true;
            }
            if (errno != EEXIST) return false;
        }
        errno = EEXIST;
        return false;
    }

    int Fd() const { return fd_.Get(); }
    const std::string& Name() const { return name_; }

    // Gives the complete file its temporary name (nothing to do for a named one). The name is
    // on the signal list before it exists, so that a kill between this and the rename cannot
    // leave it behind.
    bool Link() {
        if (!name_.empty()) return true;
        const std::string viaProc = "/proc/self/fd/" + std::to_string(fd_.Get());
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::string name = ShortTemporaryName();
            pending_.emplace(dirFd_, name);
            int rc = linkat(AT_FDCWD, viaProc.c_str(), dirFd_, name.c_str(), AT_SYMLINK_FOLLOW);
            if (rc != 0 && errno == ENOENT)
                rc = linkat(fd_.Get(), "", dirFd_, name.c_str(), AT_EMPTY_PATH);  // no /proc
            if (rc == 0) {
                name_ = name;
                return true;
            }
            const int err = errno;
            pending_.reset();
            if (err != EEXIST) return false;
        }
        return false;
    }

    bool Close() { return fd_.Close(); }

    // The name now belongs to the target.
    void Commit() {
        name_.clear();
        pending_.reset();
    }

private:
    int dirFd_;
    TFd fd_;
    std::string name_;
    std::optional<TPendingName> pending_;
};

// ---------------------------------------------------------------- what a replacement keeps

void CopyExtendedAttributes(const std::string& From, int To) {
    std::vector<char> names;
    for (int attempt = 0; attempt < 4; ++attempt) {  // the list may grow between the calls
        const ssize_t size = listxattr(From.c_str(), nullptr, 0);
        if (size <= 0) return;
        names.resize(static_cast<std::size_t>(size));
        const ssize_t got = listxattr(From.c_str(), names.data(), names.size());
        if (got >= 0) {
            names.resize(static_cast<std::size_t>(got));
            break;
        }
        if (errno != ERANGE) return;
        names.clear();
    }
    std::vector<char> value;
    for (std::size_t at = 0; at < names.size();) {
        const char* name = names.data() + at;
        at += std::char_traits<char>::length(name) + 1;
        const ssize_t size = getxattr(From.c_str(), name, nullptr, 0);
        if (size < 0) continue;
        value.resize(static_cast<std::size_t>(size));
        const ssize_t got = getxattr(From.c_str(), name, value.data(), value.size());
        if (got < 0) continue;
        // Best effort, as for the owner: what the process may not set (trusted.*, another
        // user's security label) is left out.
        fsetxattr(To, name, value.data(), static_cast<std::size_t>(got), 0);
    }
}

// Owner, extended attributes and mode of the replaced file, in the order that keeps them: a
// change of owner clears the set-id bits, and writing the content would clear them again.
bool KeepAttributes(int Fd, const std::string& From, const struct stat& Old) {
    bool ownerKept = Old.st_uid == geteuid();
    bool groupKept = Old.st_gid == getegid();
    if (!ownerKept || !groupKept) {
        if (fchown(Fd, Old.st_uid, Old.st_gid) == 0) {
            ownerKept = groupKept = true;
        } else if (!groupKept && fchown(Fd, static_cast<uid_t>(-1), Old.st_gid) == 0) {
            groupKept = true;  // any user may give a file a group they belong to
        }
    }
    CopyExtendedAttributes(From, Fd);
    mode_t mode = Old.st_mode & 07777;
    // A set-id bit means "run as that owner": it does not carry over to a file that is now ours.
    if (!ownerKept) mode &= ~static_cast<mode_t>(S_ISUID);
    if (!groupKept) mode &= ~static_cast<mode_t>(S_ISGID);
    return fchmod(Fd, mode) == 0;
}

// ---------------------------------------------------------------- writing in place

// The target opened for writing, without truncating it and without blocking; only a regular
// file is taken.
int OpenTargetInPlace(const std::string& FileName, int DirFd, const std::string& Base) {
    TFd fd(openat(DirFd, Base.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd.Valid() || fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) CreateError(FileName);
    const int flags = fcntl(fd.Get(), F_GETFL);
    if (flags < 0 || fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) CreateError(FileName);
    return fd.Release();
}

// Where the content waits until the target's space is reserved: an unnamed file beside the
// target or in the temporary folder, or memory when neither takes one.
std::unique_ptr<TStream> MakeSpool(int DirFd) {
    if (gUnnamedAllowed.load()) {
        int fd = openat(DirFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0) {
            const char* tmp = std::getenv("TMPDIR");
            fd = open(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC,
                      0600);
        }
        if (fd >= 0) return std::make_unique<THandleStream>(fd);
    }
    return std::make_unique<TMemoryStream>();
}

bool WriteAllAt(int Fd, const std::uint8_t* Data, std::size_t Count, off_t Offset) {
    while (Count > 0) {
        const ssize_t n = pwrite(Fd, Data, Count, Offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        Data += n;
        Count -= static_cast<std::size_t>(n);
        Offset += n;
    }
    return true;
}

// Reserves the space for Size bytes, then overwrites the target with Content. A refused
// reservation leaves the target as it was (its size put back); a failure after it does not.
void WriteInPlace(TFd& Out, TStream& Content, std::int64_t Size) {
    struct stat before {};
    if (fstat(Out.Get(), &before) != 0) WriteError();
    if (Size > 0) {
        int rc;
        do {
            rc = fallocate(Out.Get(), 0, 0, static_cast<off_t>(Size));
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            bool refused = true;
            if (errno == EOPNOTSUPP || errno == ENOSYS) {
                // No reservation on this file system: at least make sure the growth fits now.
                struct statvfs fs {};
                refused = fstatvfs(Out.Get(), &fs) != 0 ||
                          (Size > before.st_size &&
                           static_cast<std::uint64_t>(Size - before.st_size) >
                               static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize);
            }
            if (refused) {
                struct stat after {};
                if (fstat(Out.Get(), &after) == 0 && after.st_size != before.st_size) {
                    [[maybe_unused]] const int ignored = ftruncate(Out.Get(), before.st_size);
                }
                WriteError();
            }
        }
    }
    Content.SetPosition(0);
    constexpr std::int64_t kChunk = std::int64_t{1} << 20;
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min(Size, kChunk)));
    for (std::int64_t done = 0; done < Size;) {
        const std::int64_t n = std::min(Size - done, kChunk);
        Content.ReadBuffer(buffer.data(), n);
        if (!WriteAllAt(Out.Get(), buffer.data(), static_cast<std::size_t>(n),
                        static_cast<off_t>(done)))
            WriteError();
        done += n;
    }
    if (before.st_size > Size && ftruncate(Out.Get(), static_cast<off_t>(Size)) != 0) WriteError();
    if (fsync(Out.Get()) != 0 || !Out.Close()) WriteError();
}

void SaveInPlace(const std::string& FileName, int DirFd, const std::string& Base,
                 const std::function<void(TStream*)>& Write) {
    TFd out(OpenTargetInPlace(FileName, DirFd, Base));  // before the work: it may be refused
    const std::unique_ptr<TStream> spool = MakeSpool(DirFd);
    Write(spool.get());
    WriteInPlace(out, *spool, spool->GetSize());
}

}  // namespace

void AllowUnnamedTemporaries(bool Allowed) { gUnnamedAllowed.store(Allowed); }

void SaveFileSafely(const std::string& FileName, const std::function<void(TStream*)>& Write) {
    std::string target = FileName;
    if (target.empty() || !ResolveLinks(target)) CreateError(FileName);
    const std::string base = BaseOf(target);
    if (base.empty() || base == "." || base == "..") CreateError(FileName);
    const TFd dir(open(DirectoryOf(target).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir.Valid()) CreateError(FileName);

    struct stat existing {};
    const bool exists = fstatat(dir.Get(), base.c_str(), &existing, 0) == 0;
    if (exists) {
        // Folders, FIFOs, devices and sockets are no files to save into: refused unopened.
        if (!S_ISREG(existing.st_mode)) CreateError(FileName);
        // Mode bits first: root passes every access() test, yet a read-only file stays read-only.
        if ((existing.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 ||
            faccessat(dir.Get(), base.c_str(), W_OK, 0) != 0)
            CreateError(FileName);
        // A rename would split the file from its other names.
        if (existing.st_nlink > 1) return SaveInPlace(FileName, dir.Get(), base, Write);
    }

    TTemporary temp(dir.Get());
    // A replacement starts private and takes the old file's mode once written; a new file gets
    // what the umask and the folder's default ACL give.
    if (!temp.Open(exists ? 0600 : 0666)) {
        // The folder takes no new entry; an existing file can still be written over.
        if (exists) return SaveInPlace(FileName, dir.Get(), base, Write);
        CreateError(FileName);
    }
    {
        TBorrowedStream stream(temp.Fd());
        Write(&stream);
    }
    if (exists && !KeepAttributes(temp.Fd(), target, existing)) CreateError(FileName);
    // Only a replacement has something to lose: its content must be on disk before the rename
    // drops the old file. A new file is as durable as any other written file.
    if (exists && fsync(temp.Fd()) != 0) WriteError();
    if (!temp.Link()) CreateError(FileName);
    if (!temp.Close()) WriteError();
    if (renameat(dir.Get(), temp.Name().c_str(), dir.Get(), base.c_str()) != 0) {
        // A sticky folder (/tmp) lets us add a name but not replace another user's file, which
        // we may still write: put the finished content into it in place.
        if (exists && (errno == EPERM || errno == EACCES)) {
            TFd out(OpenTargetInPlace(FileName, dir.Get(), base));
            THandleStream content(openat(dir.Get(), temp.Name().c_str(), O_RDONLY | O_CLOEXEC));
            struct stat st {};
            if (content.Handle() < 0 || fstat(content.Handle(), &st) != 0) CreateError(FileName);
            return WriteInPlace(out, content, st.st_size);
        }
        CreateError(FileName);
    }
    temp.Commit();
    if (!exists) return;

    // Make the replacing rename durable; the content is already safe, so a failure here is no
    // error.
    const TFd dirForSync(open(DirectoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirForSync.Valid()) fsync(dirForSync.Get());
}

}  // namespace plat
