#include "platform/safe_file.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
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
#include <optional>
#include <string>
#include <vector>

#include "platform/exceptions.h"
#include "platform/file_write.h"
#include "platform/format.h"
#include "platform/save_signals.h"

namespace plat {
namespace {

std::atomic<bool> gUnnamedAllowed{true};

[[noreturn]] void CreateError(const std::string& FileName, int Error) {
    throw EFCreateError(Format(msg::SFCreateError, {ExpandFileName(FileName)}), Error);
}

[[noreturn]] void WriteError(int Error) { throw EWriteError(msg::SWriteError, Error); }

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
// Gives the name unchanged when it is no link. As the kernel's fs.protected_symlinks does, a
// link in a sticky folder that anyone may write (/tmp) is followed only when it is ours or the
// folder owner's: anyone could have put it there (false, errno EACCES).
bool ResolveLinks(std::string& Path) {
    for (int depth = 0; depth < 40; ++depth) {
        struct stat st {};
        if (lstat(Path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
        struct stat folder {};
        if (stat(DirectoryOf(Path).c_str(), &folder) != 0) return false;
        if ((folder.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH) &&
            st.st_uid != geteuid() && st.st_uid != folder.st_uid) {
            errno = EACCES;
            return false;
        }
        std::string target(PATH_MAX, '\0');
        const ssize_t n = readlink(Path.c_str(), target.data(), target.size());
        if (n < 0) return false;
        if (n == 0 || static_cast<std::size_t>(n) >= target.size()) {
            errno = ENAMETOOLONG;
            return false;
        }
        target.resize(static_cast<std::size_t>(n));
        if (target.front() != '/') target = DirectoryOf(Path) + "/" + target;
        Path = std::move(target);
    }
    errno = ELOOP;  // a loop of links
    return false;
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

// ---------------------------------------------------------------- the new content's file

// Where O_TMPFILE is refused for want of support, not of permission or space.
bool NoUnnamedFiles(int Error) { return Error == EOPNOTSUPP || Error == EISDIR || Error == EINVAL; }

// The new content in the target's folder: an unnamed file that gets a name only when complete,
// or, where the file system has none, a named one. Every name is on the signals' list before it
// exists, and is removed unless committed.
class TTemporary {
public:
    explicit TTemporary(int DirFd) : dirFd_(DirFd) {}
    TTemporary(const TTemporary&) = delete;
    TTemporary& operator=(const TTemporary&) = delete;
    ~TTemporary() {
        if (!name_.empty()) unlinkat(dirFd_, name_.c_str(), 0);
    }

    // False (errno set) when the folder takes neither kind of file, or no named one where
    // NamedAllowed is false.
    bool Open(mode_t Mode, bool NamedAllowed) {
        if (gUnnamedAllowed.load()) {
            fd_.Reset(openat(dirFd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, Mode));
            if (fd_.Valid()) return true;
            if (!NoUnnamedFiles(errno)) return false;
        }
        unnamed_ = false;
        if (!NamedAllowed) {
            errno = EOPNOTSUPP;
            return false;
        }
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::string name = ShortTemporaryName();
            const bool made = listed_.Create(dirFd_, name.c_str(), [&] {
                fd_.Reset(
                    openat(dirFd_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, Mode));
                return fd_.Valid();
            });
            if (made) {
                name_ = name;
                return true;
            }
            if (errno != EEXIST) return false;
        }
        errno = EEXIST;
        return false;
    }

    int Fd() const { return fd_.Get(); }
    bool Unnamed() const { return unnamed_; }
    const std::string& Name() const { return name_; }

    // Gives the complete unnamed file the name Name, which must not exist (false, errno EEXIST,
    // when it does).
    bool LinkAs(const std::string& Name) { return LinkUnnamed(ViaProc(), Name); }

    // Gives the complete file its temporary name (nothing to do for a named one).
    bool Link() {
        if (!name_.empty()) return true;
        // Made here: nothing may allocate while the signals are held for the name (a handler on
        // another thread waits for it, and may have been stopped holding the allocator's lock).
        const std::string viaProc = ViaProc();
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::string name = ShortTemporaryName();
            if (listed_.Create(dirFd_, name.c_str(), [&] { return LinkUnnamed(viaProc, name); })) {
                name_ = name;
                return true;
            }
            if (errno != EEXIST) return false;
        }
        return false;
    }

    bool Close() { return fd_.Close(); }

    // The name now belongs to the target.
    void Commit() {
        name_.clear();
        listed_.Drop();
    }

private:
    std::string ViaProc() const { return "/proc/self/fd/" + std::to_string(fd_.Get()); }

    bool LinkUnnamed(const std::string& ViaProc, const std::string& Name) {
        int rc = linkat(AT_FDCWD, ViaProc.c_str(), dirFd_, Name.c_str(), AT_SYMLINK_FOLLOW);
        if (rc != 0 && errno == ENOENT)
            rc = linkat(fd_.Get(), "", dirFd_, Name.c_str(), AT_EMPTY_PATH);  // no /proc
        return rc == 0;
    }

    int dirFd_;
    TFd fd_;
    bool unnamed_ = true;
    std::string name_;
    savesig::TListedName listed_;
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

// The capability of the process (CAP_CHOWN, CAP_FOWNER) to act on other users' files.
bool HasCapability(int Capability) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) return geteuid() == 0;
    return (data[Capability / 32].effective & (1u << (Capability % 32))) != 0;
}

bool InGroup(gid_t Group) {
    if (Group == getegid()) return true;
    const int count = getgroups(0, nullptr);
    if (count <= 0) return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int got = getgroups(count, groups.data());
    return got > 0 &&
           std::find(groups.begin(), groups.begin() + got, Group) != groups.begin() + got;
}

// Whether a new file renamed over Old can take its place with everything kept: its other names
// (a hard link), its owner and group, and the folder's rules (an append-only or immutable folder
// removes no name; a sticky one lets only the owners replace a file).
bool ReplaceableByRename(const struct stat& Old, const struct stat& Folder, unsigned FolderFlags) {
    if (Old.st_nlink > 1) return false;
    if ((FolderFlags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0) return false;
    const uid_t me = geteuid();
    if ((Folder.st_mode & S_ISVTX) != 0 && Old.st_uid != me && Folder.st_uid != me &&
        !HasCapability(CAP_FOWNER))
        return false;
    if (Old.st_uid != me && !HasCapability(CAP_CHOWN)) return false;
    return Old.st_gid == getegid() || InGroup(Old.st_gid) || HasCapability(CAP_CHOWN);
}

// The status of Name in the folder DirFd, not following a link, asked of the file system itself:
// a FUSE mount may otherwise answer from a cache that has not yet seen a new hard link, and the
// link count decides whether a rename would split the file from its other names.
bool StatFresh(int DirFd, const std::string& Name, struct stat& St) {
    struct statx sx {};
    if (statx(DirFd, Name.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS,
              &sx) != 0) {
        if (errno != ENOSYS) return false;
        return fstatat(DirFd, Name.c_str(), &St, AT_SYMLINK_NOFOLLOW) == 0;
    }
    St = {};
    St.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    St.st_ino = sx.stx_ino;
    St.st_mode = sx.stx_mode;
    St.st_nlink = sx.stx_nlink;
    St.st_uid = sx.stx_uid;
    St.st_gid = sx.stx_gid;
    St.st_size = static_cast<off_t>(sx.stx_size);
    return true;
}

// The folder's inode flags (append-only, immutable); none where they cannot be read.
unsigned FlagsOfFolder(int DirFd) {
    const TFd folder(openat(DirFd, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    int flags = 0;
    if (!folder.Valid() || ioctl(folder.Get(), FS_IOC_GETFLAGS, &flags) != 0) return 0;
    return static_cast<unsigned>(flags);
}

// The replaced file's owner and group, given to the new one before its content is written.
bool KeepOwner(int Fd, const struct stat& Old) {
    if (Old.st_uid == geteuid() && Old.st_gid == getegid()) return true;
    return fchown(Fd, Old.st_uid, Old.st_gid) == 0;
}

// Extended attributes and mode of the replaced file, once the content is written (writing
// clears the set-id bits).
bool KeepAttributes(int Fd, const std::string& From, const struct stat& Old) {
    CopyExtendedAttributes(From, Fd);
    return fchmod(Fd, Old.st_mode & 07777) == 0;
}

// ---------------------------------------------------------------- writing in place

// The target opened for writing, without truncating it, without following a link and without
// blocking; only the regular file Expected is taken.
int OpenTargetInPlace(const std::string& FileName, int DirFd, const std::string& Base,
                      const struct stat& Expected) {
    TFd fd(openat(DirFd, Base.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.Valid()) CreateError(FileName, errno);
    struct stat st {};
    if (fstat(fd.Get(), &st) != 0) CreateError(FileName, errno);
    if (!S_ISREG(st.st_mode) || st.st_dev != Expected.st_dev || st.st_ino != Expected.st_ino)
        CreateError(FileName, 0);
    const int flags = fcntl(fd.Get(), F_GETFL);
    if (flags < 0 || fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        CreateError(FileName, errno);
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

// Reserves the space for Size bytes, then overwrites the target with Content. SIGINT, SIGTERM
// and SIGHUP wait from the first change until the content is whole. A refused reservation leaves
// the target as it was (its size put back); a failure after it does not.
void WriteInPlace(TFd& Out, TStream& Content, std::int64_t Size) {
    struct stat before {};
    if (fstat(Out.Get(), &before) != 0) WriteError(errno);
    {
        const savesig::THeldSignals held;
        if (!held.Held()) WriteError(EINTR);  // the process is ending: leave the file whole
        if (Size > 0) {
            int rc;
            do {
                rc = fallocate(Out.Get(), 0, 0, static_cast<off_t>(Size));
            } while (rc != 0 && errno == EINTR);
            if (rc != 0) {
                int error = errno;
                bool refused = true;
                if (error == EOPNOTSUPP || error == ENOSYS) {
                    // No reservation on this file system: at least make sure the growth fits now.
                    struct statvfs fs {};
                    refused = fstatvfs(Out.Get(), &fs) != 0 ||
                              (Size > before.st_size &&
                               static_cast<std::uint64_t>(Size - before.st_size) >
                                   static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize);
                    error = ENOSPC;
                }
                if (refused) {
                    struct stat after {};
                    if (fstat(Out.Get(), &after) == 0 && after.st_size != before.st_size) {
                        [[maybe_unused]] const int ignored = ftruncate(Out.Get(), before.st_size);
                    }
                    WriteError(error);
                }
            }
        }
        Content.SetPosition(0);
        constexpr std::int64_t kChunk = std::int64_t{1} << 20;
        std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min(Size, kChunk)));
        for (std::int64_t done = 0; done < Size;) {
            const std::int64_t n = std::min(Size - done, kChunk);
            Content.ReadBuffer(buffer.data(), n);
            if (WriteInPieces(Out.Get(), buffer.data(), n, done) != n) WriteError(errno);
            done += n;
        }
        if (before.st_size > Size && ftruncate(Out.Get(), static_cast<off_t>(Size)) != 0)
            WriteError(errno);
    }
    if (fsync(Out.Get()) != 0 || !Out.Close()) WriteError(errno);
}

void SaveInPlace(const std::string& FileName, int DirFd, const std::string& Base,
                 const struct stat& Existing, const std::function<void(TStream*)>& Write) {
    // Opened before the work: it may be refused.
    TFd out(OpenTargetInPlace(FileName, DirFd, Base, Existing));
    const std::unique_ptr<TStream> spool = MakeSpool(DirFd);
    Write(spool.get());
    WriteInPlace(out, *spool, spool->GetSize());
}

// A new file in a folder that removes no name (append-only) and takes no unnamed file: no
// temporary name may be made there, so the content waits aside and the file is made only then.
void SaveNewInPlace(const std::string& FileName, int DirFd, const std::string& Base,
                    const std::function<void(TStream*)>& Write) {
    const std::unique_ptr<TStream> spool = MakeSpool(DirFd);
    Write(spool.get());
    const savesig::THeldSignals held;  // no empty file left by a signal between make and copy
    if (!held.Held()) CreateError(FileName, EINTR);
    TFd out(
        openat(DirFd, Base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out.Valid()) CreateError(FileName, errno);
    try {
        WriteInPlace(out, *spool, spool->GetSize());
    } catch (...) {
        // The folder may refuse to remove it: then it is at least empty.
        if (unlinkat(DirFd, Base.c_str(), 0) != 0) {
            const TFd again(
                openat(DirFd, Base.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
        }
        throw;
    }
}

}  // namespace

void AllowUnnamedTemporaries(bool Allowed) { gUnnamedAllowed.store(Allowed); }

void SaveFileSafely(const std::string& FileName, const std::function<void(TStream*)>& Write) {
    std::string target = FileName;
    if (target.empty()) CreateError(FileName, ENOENT);
    if (!ResolveLinks(target)) CreateError(FileName, errno);
    const std::string base = BaseOf(target);
    if (base.empty() || base == "." || base == "..") CreateError(FileName, EISDIR);
    const TFd dir(open(DirectoryOf(target).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir.Valid()) CreateError(FileName, errno);
    struct stat folder {};
    if (fstat(dir.Get(), &folder) != 0) CreateError(FileName, errno);
    const unsigned folderFlags = FlagsOfFolder(dir.Get());
    // A folder that removes no name keeps every temporary name for good.
    const bool namesStay = (folderFlags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;

    struct stat existing {};
    const bool exists = StatFresh(dir.Get(), base, existing);
    if (!exists && errno != ENOENT) CreateError(FileName, errno);
    if (exists) {
        // A link put there since the links were followed is not followed blindly.
        if (S_ISLNK(existing.st_mode)) CreateError(FileName, ELOOP);
        // Folders, FIFOs, devices and sockets are no files to save into: refused unopened.
        if (S_ISDIR(existing.st_mode)) CreateError(FileName, EISDIR);
        if (!S_ISREG(existing.st_mode)) CreateError(FileName, 0);
        // Mode bits first: root passes every access() test, yet a read-only file stays read-only.
        if ((existing.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) CreateError(FileName, EACCES);
        if (faccessat(dir.Get(), base.c_str(), W_OK, 0) != 0) CreateError(FileName, errno);
        if (!ReplaceableByRename(existing, folder, folderFlags))
            return SaveInPlace(FileName, dir.Get(), base, existing, Write);
    }

    std::optional<TTemporary> temp(std::in_place, dir.Get());
    // A replacement starts private and takes the old file's mode once written; a new file gets
    // what the umask and the folder's default ACL give.
    if (!temp->Open(exists ? 0600 : 0666, !namesStay)) {
        const int error = errno;
        // Only a folder that refuses this user a new entry leads to writing over the file; a
        // full disk, a quota or anything else is the create error, the file untouched.
        if (exists && (error == EACCES || error == EPERM))
            return SaveInPlace(FileName, dir.Get(), base, existing, Write);
        if (!exists && namesStay && error == EOPNOTSUPP)
            return SaveNewInPlace(FileName, dir.Get(), base, Write);
        CreateError(FileName, error);
    }
    if (exists && !KeepOwner(temp->Fd(), existing)) {
        // An owner this process cannot give back: the file is written over, as cp does.
        temp.reset();
        return SaveInPlace(FileName, dir.Get(), base, existing, Write);
    }
    {
        TBorrowedStream stream(temp->Fd());
        Write(&stream);
    }
    if (exists && !KeepAttributes(temp->Fd(), target, existing)) CreateError(FileName, errno);
    // Only a replacement has something to lose: its content must be on disk before the rename
    // drops the old file. A new file is as durable as any other written file.
    if (exists && fsync(temp->Fd()) != 0) WriteError(errno);
    if (!exists && temp->Unnamed()) {
        // A new file takes its own name straight away: no other name is ever made.
        if (temp->LinkAs(base)) {
            if (!temp->Close()) WriteError(errno);
            return;
        }
        // The name was taken meanwhile: replaced below as before, where names may be made.
        if (errno != EEXIST || namesStay) CreateError(FileName, errno);
    }
    if (!temp->Link()) CreateError(FileName, errno);
    if (!temp->Close()) WriteError(errno);
    if (renameat(dir.Get(), temp->Name().c_str(), dir.Get(), base.c_str()) != 0) {
        const int error = errno;
        // The folder's rules said otherwise (a security module, a capability we could not see):
        // put the finished content into the file in place.
        if (exists && (error == EPERM || error == EACCES)) {
            TFd out(OpenTargetInPlace(FileName, dir.Get(), base, existing));
            THandleStream content(openat(dir.Get(), temp->Name().c_str(), O_RDONLY | O_CLOEXEC));
            struct stat st {};
            if (content.Handle() < 0 || fstat(content.Handle(), &st) != 0)
                CreateError(FileName, errno);
            return WriteInPlace(out, content, st.st_size);
        }
        CreateError(FileName, error);
    }
    temp->Commit();
    if (!exists) return;

    // Make the replacing rename durable; the content is already safe, so a failure here is no
    // error.
    const TFd dirForSync(open(DirectoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirForSync.Valid()) fsync(dirForSync.Get());
}

}  // namespace plat
