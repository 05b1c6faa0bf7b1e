#include "platform/safe_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <string>

#include "platform/exceptions.h"
#include "platform/format.h"

namespace plat {
namespace {

[[noreturn]] void CreateError(const std::string& FileName) {
    throw EFCreateError(Format(msg::SFCreateError, {ExpandFileName(FileName)}));
}

std::string DirectoryOf(const std::string& Path) {
    const auto slash = Path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return Path.substr(0, slash);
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

// Removes the temporary file unless the rename has taken it over.
class TemporaryFile {
public:
    explicit TemporaryFile(std::string Name) : name_(std::move(Name)) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (!name_.empty()) unlink(name_.c_str());
    }
    const std::string& Name() const { return name_; }
    void Commit() { name_.clear(); }

private:
    std::string name_;
};

// Opens a new file beside Target under a unique name; -1 (errno set) when the folder refuses.
// Mode 0666 lets the process's umask and the folder's default ACL decide, as for any new file.
int OpenTemporary(const std::string& Target, std::string& Name) {
    const std::string dir = DirectoryOf(Target);
    const auto slash = Target.rfind('/');
    const std::string base = slash == std::string::npos ? Target : Target.substr(slash + 1);
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::uint64_t seed = static_cast<std::uint64_t>(
                             std::chrono::steady_clock::now().time_since_epoch().count()) ^
                         (static_cast<std::uint64_t>(getpid()) << 32);
    for (int attempt = 0; attempt < 100; ++attempt) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        std::string suffix(8, '0');
        std::uint64_t bits = seed >> 16;
        for (char& c : suffix) {
            c = kDigits[bits % 36];
            bits /= 36;
        }
        Name = dir + "/." + base + "." + suffix + ".tmp";
        const int fd = open(Name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// Lets the save close the temporary itself: close() is where a delayed write error (a full
// disk, NFS) shows, and an unflushed file's only chance to report it.
class TTemporaryStream : public THandleStream {
public:
    using THandleStream::THandleStream;
    int Close() {
        const int rc = ::close(handle_);
        handle_ = -1;
        return rc != 0 && errno != EINTR ? -1 : 0;  // after EINTR the handle is gone, as Linux does it
    }
};

// Devices and pipes hold no content that a failed save could destroy, and cannot be renamed
// over; they are written in place.
void WriteInPlace(const std::string& FileName, const std::string& Target,
                  const std::function<void(TStream*)>& Write) {
    const int fd = open(Target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) CreateError(FileName);
    THandleStream stream(fd);
    Write(&stream);
}

}  // namespace

void SaveFileSafely(const std::string& FileName, const std::function<void(TStream*)>& Write) {
    std::string target = FileName;
    if (target.empty() || !ResolveLinks(target)) CreateError(FileName);

    struct stat existing {};
    const bool exists = stat(target.c_str(), &existing) == 0;
    if (exists) {
        if (S_ISDIR(existing.st_mode)) CreateError(FileName);
        if (!S_ISREG(existing.st_mode)) return WriteInPlace(FileName, target, Write);
        // Mode bits first: root passes every access() test, yet a read-only file stays read-only.
        if ((existing.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 || access(target.c_str(), W_OK) != 0)
            CreateError(FileName);
    }

    std::string tempName;
    const int fd = OpenTemporary(target, tempName);
    if (fd < 0) CreateError(FileName);
    TemporaryFile temp(tempName);
    {
        TTemporaryStream stream(fd);
        if (exists) {
            if (fchmod(fd, existing.st_mode & 07777) != 0) CreateError(FileName);
            // Keep the owner when we may (root saving another user's file); otherwise the file
            // becomes ours, as a file written anew would.
            if (existing.st_uid != geteuid() || existing.st_gid != getegid()) {
                [[maybe_unused]] const int ignored = fchown(fd, existing.st_uid, existing.st_gid);
            }
        }
        Write(&stream);
        // Only a replacement has something to lose: its content must be on disk before the
        // rename drops the old file. A new file is as durable as any other written file.
        if (exists && fsync(fd) != 0) throw EWriteError(msg::SWriteError);
        if (stream.Close() != 0) throw EWriteError(msg::SWriteError);
    }
    if (rename(temp.Name().c_str(), target.c_str()) != 0) CreateError(FileName);
    temp.Commit();
    if (!exists) return;

    // Make the replacing rename durable; the content is already safe, so a failure here is no error.
    const int dirFd = open(DirectoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        fsync(dirFd);
        close(dirFd);
    }
}

}  // namespace plat
