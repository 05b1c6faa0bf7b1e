// File systems that a test mounts for itself: a small ext4 image on a loop device, a FUSE view
// of a folder (bindfs). They are made inside a mount namespace of the test's own child process
// (InChild), so that none outlives the test however it ends: the namespace, its mounts and the
// loop device go with the last process in it, and bindfs dies with the child.
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/test_inputs.h"

namespace privatemounts {

// What a test needs before it can mount anything: empty when it may, else the reason.
inline std::string WhyNoMounts() {
    if (geteuid() != 0) return "mounting needs root";
    return {};
}

// Why no FUSE file system can be mounted here (empty when one can).
inline std::string WhyNoFuse() {
    if (std::string why = WhyNoMounts(); !why.empty()) return why;
    if (access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse";
    return {};
}

// In the child: a mount namespace of its own, its mounts seen nowhere else. Empty on success.
inline std::string EnterPrivateMounts() {
    if (unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("mount --make-rprivate /: ") + strerror(errno);
    return {};
}

inline bool Mounted(const std::string& At) {
    struct stat point {
    }, parent{};
    return stat(At.c_str(), &point) == 0 && stat((At + "/..").c_str(), &parent) == 0 &&
           point.st_dev != parent.st_dev;
}

// In the child, after EnterPrivateMounts: an ext4 file system of Megabytes with Inodes inodes
// at At (a folder), its image in Image. Empty on success.
inline std::string MountSmallExt4(const std::string& Image, const std::string& At, int Megabytes,
                                  int Inodes) {
    const std::string make = "truncate -s " + std::to_string(Megabytes) + "M '" + Image +
                             "' && mkfs.ext4 -q -F -N " + std::to_string(Inodes) + " '" + Image +
                             "' >/dev/null 2>&1 && mount -o loop '" + Image + "' '" + At +
                             "' 2>/dev/null";
    if (std::system(make.c_str()) != 0 || !Mounted(At))
        return "cannot make and loop-mount an ext4 image";
    return {};
}

// In the child, after EnterPrivateMounts: a FUSE view of From at At, served by a bindfs that
// ends when this process does. Empty on success.
inline std::string MountBindfs(const std::string& From, const std::string& At) {
    if (!testinputs::HaveTool("bindfs")) return "no bindfs";
    const pid_t parent = getpid();
    const pid_t server = fork();
    if (server < 0) return "fork failed";
    if (server == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(1);
        execlp("bindfs", "bindfs", "-f", "-o", "allow_other", From.c_str(), At.c_str(),
               static_cast<char*>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 500; ++i) {
        if (Mounted(At)) return {};
        int status = 0;
        if (waitpid(server, &status, WNOHANG) == server) return "bindfs failed";
        usleep(10000);
    }
    return "bindfs did not mount";
}

}  // namespace privatemounts
