// Saving through a temporary file: what a failure or a kill leaves behind, what a success
// keeps, and the targets that are written in place.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/exceptions.h"
#include "platform/format.h"
#include "platform/safe_file.h"
#include "tests/platform/child_process.h"
#include "tests/platform/error_of.h"
#include "tests/platform/private_mounts.h"
#include "tests/temp_dir_test.h"
#include "tests/test_inputs.h"

namespace fs = std::filesystem;

namespace {

class SafeFileTest : public TempDirTest {
protected:
    static void WriteFile(const std::string& Name, const std::string& Content) {
        std::ofstream(Name, std::ios::binary) << Content;
    }
    static std::string ReadFile(const std::string& Name) {
        std::ifstream in(Name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static struct stat StatOf(const std::string& Name) {
        struct stat st {};
        EXPECT_EQ(stat(Name.c_str(), &st), 0) << Name;
        return st;
    }
    static mode_t ModeOf(const std::string& Name) { return StatOf(Name).st_mode & 07777; }
    // Names in the folder (a leftover temporary would show here).
    std::set<std::string> Listing(const std::string& Sub = "") const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_ / Sub))
            names.insert(e.path().filename().string());
        return names;
    }

    static std::function<void(plat::TStream*)> Writes(const std::string& Content) {
        return [Content](plat::TStream* s) {
            s->WriteBuffer(Content.data(), static_cast<std::int64_t>(Content.size()));
        };
    }
};

// Limits the size a file may grow to, so that a real write through the real stream falls short
// (EFBIG), as on a full disk; root is bound by it too.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t Bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        oldHandler_ = signal(SIGXFSZ, SIG_IGN);
        rlimit lim = saved_;
        lim.rlim_cur = Bytes;
        setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, oldHandler_);
    }

private:
    rlimit saved_{};
    sighandler_t oldHandler_;
};

std::string CreateErrorFor(const std::string& Name) {
    return plat::Format(plat::msg::SFCreateError, {Name});
}

// Saves as on a file system without unnamed temporary files while it lives.
class NamedTemporariesOnly {
public:
    NamedTemporariesOnly() { plat::AllowUnnamedTemporaries(false); }
    ~NamedTemporariesOnly() { plat::AllowUnnamedTemporaries(true); }
    NamedTemporariesOnly(const NamedTemporariesOnly&) = delete;
    NamedTemporariesOnly& operator=(const NamedTemporariesOnly&) = delete;
};

// The two ways the new content is made in the target's folder.
struct TemporaryKind {
    const char* name;
    bool unnamed;
};
constexpr TemporaryKind kTemporaryKinds[] = {{"unnamed (O_TMPFILE)", true},
                                             {"named fallback", false}};

TEST_F(SafeFileTest, NewFileGetsContentAndUmaskMode) {
    const mode_t old = umask(027);
    plat::SaveFileSafely(Path("new.bin"), Writes("hello"));
    umask(old);
    EXPECT_EQ(ReadFile(Path("new.bin")), "hello");
    EXPECT_EQ(ModeOf(Path("new.bin")), 0640u);
    EXPECT_EQ(Listing(), (std::set<std::string>{"new.bin"}));
}

// The file is replaced, not rewritten: its old inode stays intact for anyone holding it open.
TEST_F(SafeFileTest, ExistingFileReplacedKeepingItsMode) {
    WriteFile(Path("a.bin"), "old content that is longer");
    ASSERT_EQ(chmod(Path("a.bin").c_str(), 0604), 0);
    std::ifstream holder(Path("a.bin"), std::ios::binary);
    plat::SaveFileSafely(Path("a.bin"), Writes("new"));
    EXPECT_EQ(ReadFile(Path("a.bin")), "new");
    EXPECT_EQ(ModeOf(Path("a.bin")), 0604u);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(holder), {}),
              "old content that is longer");
    EXPECT_EQ(Listing(), (std::set<std::string>{"a.bin"}));
}

// Whatever stops the writing, the existing file keeps every byte and no temporary remains.
TEST_F(SafeFileTest, FailedWriteLeavesExistingFileAndNoTemporary) {
    struct Case {
        const char* name;
        std::function<void(plat::TStream*)> write;
        std::string expectedClass;
    };
    const std::vector<Case> cases = {
        {"encoder raises",
         [](plat::TStream* s) {
             s->WriteBuffer("partial", 7);
             throw plat::EInvalidGraphic("encode failed");
         },
         "EInvalidGraphic"},
        {"disk full",
         [](plat::TStream* s) {
             const std::vector<char> block(std::size_t{64} * 1024, 'x');
             FileSizeLimit limit(4096);
             s->WriteBuffer(block.data(), static_cast<std::int64_t>(block.size()));
         },
         "EWriteError"},
        {"nothing written, then raises", [](plat::TStream*) { throw plat::EOutOfMemory(); },
         "EOutOfMemory"},
    };
    // Also on the in-place path (a target with a second hard link).
    for (const bool linked : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (linked ? ", hard-linked target" : ""));
            WriteFile(Path("keep.bin"), "precious");
            if (linked) fs::create_hard_link(Path("keep.bin"), Path("other-name.bin"));
            try {
                plat::SaveFileSafely(Path("keep.bin"), c.write);
                ADD_FAILURE() << "no error";
            } catch (const plat::Exception& e) {
                EXPECT_EQ(e.ClassName(), c.expectedClass);
                if (c.expectedClass == "EWriteError") {
                    EXPECT_EQ(e.Message(), plat::msg::SWriteError);
                }
            }
            EXPECT_EQ(ReadFile(Path("keep.bin")), "precious");
            if (linked) {
                EXPECT_EQ(Listing(), (std::set<std::string>{"keep.bin", "other-name.bin"}));
                fs::remove(Path("other-name.bin"));
            } else {
                EXPECT_EQ(Listing(), (std::set<std::string>{"keep.bin"}));
            }
        }
    }
}

TEST_F(SafeFileTest, FailedWriteCreatesNoFile) {
    EXPECT_THROW(
        plat::SaveFileSafely(Path("none.bin"), [](plat::TStream*) { throw plat::EAbort(""); }),
        plat::EAbort);
    EXPECT_TRUE(Listing().empty());
}

// Checked by mode bits: CI runs as root, for whom every file is writable.
TEST_F(SafeFileTest, ReadOnlyFileIsNotReplaced) {
    WriteFile(Path("ro.bin"), "read only");
    ASSERT_EQ(chmod(Path("ro.bin").c_str(), 0444), 0);
    bool called = false;
    try {
        plat::SaveFileSafely(Path("ro.bin"), [&](plat::TStream*) { called = true; });
        ADD_FAILURE() << "no error";
    } catch (const plat::EFCreateError& e) {
        EXPECT_EQ(e.Message(), CreateErrorFor(Path("ro.bin")));
    }
    EXPECT_FALSE(called);
    EXPECT_EQ(ReadFile(Path("ro.bin")), "read only");
    EXPECT_EQ(ModeOf(Path("ro.bin")), 0444u);
    EXPECT_EQ(Listing(), (std::set<std::string>{"ro.bin"}));
}

TEST_F(SafeFileTest, UncreatableTargetsGiveTheCreateError) {
    fs::create_directory(Path("folder"));
    for (const std::string& name : {Path("missing/out.bin"), Path("folder")}) {
        SCOPED_TRACE(name);
        try {
            plat::SaveFileSafely(name, Writes("x"));
            ADD_FAILURE() << "no error";
        } catch (const plat::EFCreateError& e) {
            EXPECT_EQ(e.Message(), CreateErrorFor(name));
        }
    }
    EXPECT_EQ(Listing(), (std::set<std::string>{"folder"}));
    EXPECT_TRUE(fs::is_empty(Path("folder")));
}

// A link is followed: the file it names gets the content and keeps its mode; the link stays.
TEST_F(SafeFileTest, SymbolicLinksAreFollowed) {
    fs::create_directories(Path("sub/deeper"));
    WriteFile(Path("real.bin"), "old");
    ASSERT_EQ(chmod(Path("real.bin").c_str(), 0600), 0);
    fs::create_symlink("../../real.bin", Path("sub/deeper/link"));  // relative to the link's folder
    fs::create_symlink("sub/deeper/link", Path("chain"));           // a link to a link
    plat::SaveFileSafely(Path("chain"), Writes("via chain"));
    EXPECT_TRUE(fs::is_symlink(Path("chain")));
    EXPECT_TRUE(fs::is_symlink(Path("sub/deeper/link")));
    EXPECT_EQ(fs::read_symlink(Path("sub/deeper/link")), "../../real.bin");
    EXPECT_EQ(ReadFile(Path("real.bin")), "via chain");
    EXPECT_EQ(ModeOf(Path("real.bin")), 0600u);
    EXPECT_EQ(Listing(), (std::set<std::string>{"chain", "real.bin", "sub"}));

    // A link to a file not there yet creates that file.
    fs::create_symlink("made.bin", Path("dangling"));
    plat::SaveFileSafely(Path("dangling"), Writes("made"));
    EXPECT_TRUE(fs::is_symlink(Path("dangling")));
    EXPECT_EQ(ReadFile(Path("made.bin")), "made");

    // A read-only file behind a link is refused under the link's own name.
    ASSERT_EQ(chmod(Path("real.bin").c_str(), 0444), 0);
    EXPECT_THROW(plat::SaveFileSafely(Path("chain"), Writes("no")), plat::EFCreateError);
    EXPECT_EQ(ReadFile(Path("real.bin")), "via chain");
}

TEST_F(SafeFileTest, LinkLoopGivesTheCreateError) {
    fs::create_symlink("b", Path("a"));
    fs::create_symlink("a", Path("b"));
    EXPECT_THROW(plat::SaveFileSafely(Path("a"), Writes("x")), plat::EFCreateError);
    EXPECT_EQ(Listing(), (std::set<std::string>{"a", "b"}));
}

// Only a regular file is saved into: a FIFO without a reader would block the save for ever, a
// device or socket has no content to replace. Each is refused at once, unopened.
TEST_F(SafeFileTest, NonRegularTargetsAreRefusedWithoutBlocking) {
    ASSERT_EQ(mkfifo(Path("pipe.bmp").c_str(), 0666), 0);
    fs::create_symlink("pipe.bmp", Path("link-to-pipe.jpg"));
    const std::vector<std::string> names = {Path("pipe.bmp"), Path("link-to-pipe.jpg"),
                                            "/dev/null"};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::string outcome =
            InChild([&] { return ErrorOf([&] { plat::SaveFileSafely(name, Writes("x")); }); });
        EXPECT_EQ(outcome, "EFCreateError: " + CreateErrorFor(name));
    }
    EXPECT_EQ(Listing(), (std::set<std::string>{"link-to-pipe.jpg", "pipe.bmp"}));
}

// The temporary's name does not grow with the target's: a name of the longest length a folder
// takes is created and replaced.
TEST_F(SafeFileTest, LongestFileNameIsSaved) {
    const std::string name = Path(std::string(251, 'n') + ".bmp");
    for (const TemporaryKind& kind : kTemporaryKinds) {
        SCOPED_TRACE(kind.name);
        std::optional<NamedTemporariesOnly> named;
        if (!kind.unnamed) named.emplace();
        fs::remove(name);
        plat::SaveFileSafely(name, Writes("first"));
        plat::SaveFileSafely(name, Writes("second"));
        EXPECT_EQ(ReadFile(name), "second");
        EXPECT_EQ(Listing(), (std::set<std::string>{fs::path(name).filename().string()}));
    }
}

// A save killed while it writes leaves the old file and nothing else. An unnamed temporary has
// no name to leave; a named one is removed by the handler of SIGTERM, SIGHUP and SIGINT, which
// then lets the signal end the process as it would have.
TEST_F(SafeFileTest, KilledSaveLeavesOnlyTheOldFile) {
    struct Case {
        bool unnamed;
        int signal;
    };
    const Case cases[] = {
        {true, SIGKILL}, {true, SIGTERM}, {false, SIGTERM}, {false, SIGHUP}, {false, SIGINT}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.unnamed ? "unnamed" : "named") + " temporary, " +
                     strsignal(c.signal));
        WriteFile(Path("keep.bin"), "precious");
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(ready[0]);
            signal(c.signal, SIG_DFL);  // as in a program started from a terminal
            plat::AllowUnnamedTemporaries(c.unnamed);
            alarm(20);  // never outlive a failed test
            plat::SaveFileSafely(Path("keep.bin"), [&](plat::TStream* s) {
                const std::vector<char> block(1 << 20, 'n');
                s->WriteBuffer(block.data(), static_cast<std::int64_t>(block.size()));
                if (write(ready[1], "w", 1) != 1) _exit(3);
                for (;;) pause();
            });
            _exit(4);
        }
        close(ready[1]);
        char byte = 0;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        close(ready[0]);
        // Mid-write: the unnamed temporary is not in the folder at all, the named one is.
        const std::set<std::string> during = Listing();
        if (c.unnamed) {
            EXPECT_EQ(during, (std::set<std::string>{"keep.bin"}));
        } else {
            EXPECT_EQ(during.size(), 2u);
            if (during.size() == 2) {
                EXPECT_EQ(during.begin()->substr(0, 4), ".pv-");
                EXPECT_EQ(during.begin()->size(), 10u);
            }
        }
        ASSERT_EQ(kill(child, c.signal), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << "status " << status;
        EXPECT_EQ(ReadFile(Path("keep.bin")), "precious");
        EXPECT_EQ(Listing(), (std::set<std::string>{"keep.bin"}));
    }
}

int gHupCount = 0;
void CountHup(int) { ++gHupCount; }

// The handler for named temporaries stands in front of the program's own only while a save is
// pending: the program's handler still runs when the signal comes, and is back afterwards.
TEST_F(SafeFileTest, ProgramSignalHandlersAreChainedAndPutBack) {
    NamedTemporariesOnly named;
    struct sigaction own {
    }, saved{};
    own.sa_handler = CountHup;
    sigemptyset(&own.sa_mask);
    ASSERT_EQ(sigaction(SIGHUP, &own, &saved), 0);
    gHupCount = 0;
    std::set<std::string> duringWrite;
    const std::string error = ErrorOf([&] {
        plat::SaveFileSafely(Path("out.bin"), [&](plat::TStream* s) {
            s->WriteBuffer("abc", 3);
            duringWrite = Listing();
            raise(SIGHUP);  // the temporary goes, then the program's handler runs and it goes on
        });
    });
    struct sigaction after {};
    sigaction(SIGHUP, &saved, &after);
    EXPECT_EQ(after.sa_handler, CountHup);
    EXPECT_EQ(gHupCount, 1);
    EXPECT_EQ(duringWrite.size(), 1u);  // the named temporary
    // The save pending at the signal has lost its temporary: it fails, and nothing is left.
    EXPECT_EQ(error, "EFCreateError: " + CreateErrorFor(Path("out.bin")));
    EXPECT_TRUE(Listing().empty());

    // An ignored signal stays ignored during a save.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGTERM, &ignore, &saved), 0);
    plat::SaveFileSafely(Path("out.bin"), [&](plat::TStream* s) {
        s->WriteBuffer("abc", 3);
        struct sigaction now {};
        sigaction(SIGTERM, nullptr, &now);
        EXPECT_EQ(now.sa_handler, SIG_IGN);
    });
    sigaction(SIGTERM, &saved, nullptr);
    EXPECT_EQ(ReadFile(Path("out.bin")), "abc");
}

bool SupportsUserXattrs(const std::string& Name) {
    return setxattr(Name.c_str(), "user.picview-probe", "1", 1, 0) == 0 &&
           removexattr(Name.c_str(), "user.picview-probe") == 0;
}

// A replaced file keeps its set-id bits, its owner (root may keep another user's) and its
// extended attributes.
TEST_F(SafeFileTest, ReplacedFileKeepsOwnerSetIdBitsAndExtendedAttributes) {
    WriteFile(Path("tool"), "old");
    if (!SupportsUserXattrs(Path("tool")))
        GTEST_SKIP() << "this file system refuses user.* extended attributes";
    const bool root = geteuid() == 0;
    const uid_t owner = root ? 4321 : geteuid();
    const gid_t group = root ? 4321 : getegid();
    ASSERT_EQ(chown(Path("tool").c_str(), owner, group), 0);
    ASSERT_EQ(chmod(Path("tool").c_str(), root ? 06755 : 02755), 0);
    ASSERT_EQ(setxattr(Path("tool").c_str(), "user.origin", "camera 7", 8, 0), 0);
    for (const TemporaryKind& kind : kTemporaryKinds) {
        SCOPED_TRACE(kind.name);
        std::optional<NamedTemporariesOnly> named;
        if (!kind.unnamed) named.emplace();
        const ino_t before = StatOf(Path("tool")).st_ino;
        plat::SaveFileSafely(Path("tool"), Writes(kind.name));
        const struct stat st = StatOf(Path("tool"));
        EXPECT_NE(st.st_ino, before);  // replaced, not rewritten
        EXPECT_EQ(ReadFile(Path("tool")), kind.name);
        EXPECT_EQ(st.st_mode & 07777, root ? 06755u : 02755u);
        EXPECT_EQ(st.st_uid, owner);
        EXPECT_EQ(st.st_gid, group);
        char value[32] = {};
        EXPECT_EQ(getxattr(Path("tool").c_str(), "user.origin", value, sizeof value), 8);
        EXPECT_STREQ(value, "camera 7");
        EXPECT_EQ(Listing(), (std::set<std::string>{"tool"}));
    }
}

// A target with other hard links is written in place: every name sees the new content, longer
// or shorter than the old.
TEST_F(SafeFileTest, HardLinkedTargetIsWrittenInPlace) {
    WriteFile(Path("a.bin"), "the old content");
    fs::create_hard_link(Path("a.bin"), Path("b.bin"));
    const ino_t inode = StatOf(Path("a.bin")).st_ino;
    for (const std::string content : {"new and longer content than before", "short"}) {
        SCOPED_TRACE(content);
        plat::SaveFileSafely(Path("a.bin"), Writes(content));
        EXPECT_EQ(StatOf(Path("a.bin")).st_ino, inode);
        EXPECT_EQ(StatOf(Path("a.bin")).st_nlink, 2u);
        EXPECT_EQ(ReadFile(Path("b.bin")), content);
    }
    EXPECT_EQ(Listing(), (std::set<std::string>{"a.bin", "b.bin"}));
}

// The in-place path reserves the space before it overwrites anything: a disk that fills up
// once the new content is ready (here the file-size limit, set as the content is finished,
// which fallocate obeys) fails the save with the old content intact.
TEST_F(SafeFileTest, InPlaceSaveThatCannotReserveItsSpaceLeavesTheTarget) {
    for (const TemporaryKind& kind : kTemporaryKinds) {  // content waiting in a file or in memory
        SCOPED_TRACE(kind.name);
        std::optional<NamedTemporariesOnly> named;
        if (!kind.unnamed) named.emplace();
        WriteFile(Path("a.bin"), "precious");
        fs::create_hard_link(Path("a.bin"), Path("b.bin"));
        std::optional<FileSizeLimit> diskFull;
        const std::string error = ErrorOf([&] {
            plat::SaveFileSafely(Path("a.bin"), [&](plat::TStream* s) {
                const std::vector<char> block(std::size_t{64} * 1024, 'x');
                s->WriteBuffer(block.data(), static_cast<std::int64_t>(block.size()));
                diskFull.emplace(4096);
            });
        });
        diskFull.reset();
        EXPECT_EQ(error, std::string("EWriteError: ") + plat::msg::SWriteError);
        EXPECT_EQ(ReadFile(Path("b.bin")), "precious");
        EXPECT_EQ(Listing(), (std::set<std::string>{"a.bin", "b.bin"}));
        fs::remove(Path("b.bin"));
    }
}

// A writable file in a folder that takes no new entry is written in place; so is another user's
// writable file in a sticky folder, where we may add a name but not replace theirs. Root may
// write any folder, so as root the save runs as "nobody".
TEST_F(SafeFileTest, WritableFileInAFolderThatTakesNoNewEntryIsWrittenInPlace) {
    const bool root = geteuid() == 0;
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    struct Case {
        const char* folder;
        mode_t mode;
    };
    std::vector<Case> cases = {{"locked", 0555}};
    if (root) cases.push_back({"sticky", 01777});  // only another user's file shows it
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        fs::create_directory(Path(c.folder));
        const std::string file = Path(std::string(c.folder) + "/pic.bin");
        WriteFile(file, "old content");
        ASSERT_EQ(chmod(file.c_str(), 0666), 0);
        ASSERT_EQ(chmod(Path(c.folder).c_str(), c.mode), 0);
        const ino_t inode = StatOf(file).st_ino;
        const std::string outcome = InChild([&] {
            if (root && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
                return std::string("cannot become nobody");
            std::string result = ErrorOf([&] { plat::SaveFileSafely(file, Writes("new")); });
            // A new file there cannot be made at all.
            if (c.mode == 0555)
                result +=
                    " / " + ErrorOf([&] { plat::SaveFileSafely(file + ".new", Writes("x")); });
            return result;
        });
        if (outcome == "cannot become nobody")
            GTEST_SKIP() << "running as root without the right to change user";
        const std::string expected =
            c.mode == 0555 ? "(none) / EFCreateError: " + CreateErrorFor(file + ".new") : "(none)";
        EXPECT_EQ(outcome, expected);
        EXPECT_EQ(ReadFile(file), "new");
        EXPECT_EQ(StatOf(file).st_ino, inode);
        EXPECT_EQ(Listing(c.folder), (std::set<std::string>{"pic.bin"}));
        chmod(Path(c.folder).c_str(), 0755);
    }
}

// ---------------------------------------------------------------- the rarer paths, attacked

std::string ReadWhole(const std::string& Name) {
    std::string content;
    const int fd = open(Name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return content;
    struct stat st {};
    if (fstat(fd, &st) == 0) {
        content.resize(static_cast<std::size_t>(st.st_size));
        std::size_t done = 0;
        for (ssize_t n; done < content.size() &&
                        (n = read(fd, content.data() + done, content.size() - done)) > 0;)
            done += static_cast<std::size_t>(n);
        content.resize(done);
    }
    close(fd);
    return content;
}

void WriteWhole(const std::string& Name, const std::string& Content) {
    std::ofstream(Name, std::ios::binary | std::ios::trunc) << Content;
}

std::function<void(plat::TStream*)> Writing(const std::string& Content) {
    return [&Content](plat::TStream* s) {
        s->WriteBuffer(Content.data(), static_cast<std::int64_t>(Content.size()));
    };
}

// The names in a folder, sorted, separated by spaces.
std::string NamesIn(const std::string& Folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(Folder)) names.insert(e.path().filename().string());
    std::string text;
    for (const std::string& n : names) text += (text.empty() ? "" : " ") + n;
    return text;
}

// What a save left of its target: "old", "new", or what else is there.
std::string StateOf(const std::string& Name, const std::string& Old, const std::string& New) {
    if (!fs::exists(Name)) return "missing";
    const std::string now = ReadWhole(Name);
    if (now == New) return "new";
    if (now == Old) return "old";
    return "damaged (" + std::to_string(now.size()) + " bytes)";
}

bool BecomeNobody() {
    return setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
}

// The moment a signal is sent to a save: when its target's content first changes (the copy
// of a save in place starts), or when a name first appears in the target's folder.
enum class Moment { TargetChanges, NameAppears };

// Saves New over Target in a child process (as "nobody" when AsNobody) and sends it Signal at
// When. Gives how the child ended, what the target then holds and the names in its folder.
// Underneath names the file the target's changes reach (through FUSE the kernel may see the
// same file as a new inode at each lookup, which a watch on the mount would miss).
std::string KillSaveAt(Moment When, int Signal, const std::string& Target, const std::string& Old,
                       const std::string& New, bool AsNobody = false,
                       const std::string& Underneath = "") {
    const std::string folder = fs::path(Target).parent_path().string();
    const std::string watched = Underneath.empty() ? Target : Underneath;
    const int watch = inotify_init1(IN_CLOEXEC);
    if (watch < 0) return "no inotify";
    const bool onTarget = When == Moment::TargetChanges;
    if (inotify_add_watch(watch,
                          onTarget ? watched.c_str() : fs::path(watched).parent_path().c_str(),
                          onTarget ? IN_MODIFY : IN_CREATE) < 0) {
        close(watch);
        return "cannot watch";
    }
    const pid_t child = fork();
    if (child == 0) {
        close(watch);
        signal(Signal, SIG_DFL);  // as in a program started from a terminal
        alarm(30);
        if (AsNobody && !BecomeNobody()) _exit(5);
        try {
            plat::SaveFileSafely(Target, Writing(New));
        } catch (...) {
            _exit(6);
        }
        _exit(0);
    }
    pollfd ready{watch, POLLIN, 0};
    const bool came = poll(&ready, 1, 20000) == 1;
    kill(child, Signal);
    close(watch);
    int status = 0;
    waitpid(child, &status, 0);
    const std::string how = WIFSIGNALED(status)
                                ? std::string("ended by ") + sigabbrev_np(WTERMSIG(status))
                                : "exit " + std::to_string(WEXITSTATUS(status));
    return std::string(came ? "" : "(the moment never came) ") + how + "; " +
           StateOf(Target, Old, New) + "; " + NamesIn(folder);
}

constexpr int kCatchable[] = {SIGINT, SIGTERM, SIGHUP};

// Content large enough that a copy takes a while (milliseconds in memory, far more on FUSE).
const std::string& OldContent() {
    static const std::string old(std::size_t{24} << 20, 'o');
    return old;
}
const std::string& NewContent() {
    static const std::string fresh((std::size_t{24} << 20) + 4096, 'n');
    return fresh;
}

class SaveAttackTest : public SafeFileTest {
protected:
    void SetUp() override {
        SafeFileTest::SetUp();
        ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);  // "nobody" may reach what is inside
    }
    // A folder in the test's folder with Mode, owned by Owner.
    std::string Folder(const std::string& Name, mode_t Mode, uid_t Owner = 0) {
        std::string path = Path(Name);
        fs::create_directory(path);
        EXPECT_EQ(chmod(path.c_str(), Mode), 0);
        if (geteuid() == 0) {
            EXPECT_EQ(chown(path.c_str(), Owner, Owner), 0);
        }
        return path;
    }
    static void Own(const std::string& Name, uid_t Owner, mode_t Mode) {
        EXPECT_EQ(chown(Name.c_str(), Owner, Owner), 0);
        EXPECT_EQ(chmod(Name.c_str(), Mode), 0);
    }
};

// A signal that comes as a save starts overwriting its target in place waits until the file is
// whole, then ends the process as it would have: every way a save comes to write in place.
TEST_F(SaveAttackTest, SignalAsAnInPlaceCopyStartsWaitsUntilTheFileIsWhole) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the cases are other users' files and folders";
    struct Case {
        const char* name;
        mode_t folderMode;
        bool linked;      // a second hard link
        uid_t fileOwner;  // 0: root's
        bool asNobody;
    };
    const Case cases[] = {
        {"second hard link", 0755, true, 0, false},
        {"folder that takes no new entry", 0555, false, 0, true},
        {"another user's file in a sticky folder", 01777, false, 1234, true},
        {"another user's file in a shared folder", 0777, false, 1234, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        for (const int sig : kCatchable) {
            SCOPED_TRACE(std::string(c.name) + ", " + sigabbrev_np(sig));
            const std::string folder = Folder("f" + std::to_string(n++), 0755);
            const std::string target = folder + "/pic.bmp";
            WriteWhole(target, OldContent());
            Own(target, c.fileOwner, 0666);
            if (c.linked) fs::create_hard_link(target, folder + "/other-name.bmp");
            ASSERT_EQ(chmod(folder.c_str(), c.folderMode), 0);
            const std::string expected = std::string("ended by ") + sigabbrev_np(sig) + "; new; " +
                                         (c.linked ? "other-name.bmp pic.bmp" : "pic.bmp");
            EXPECT_EQ(KillSaveAt(Moment::TargetChanges, sig, target, OldContent(), NewContent(),
                                 c.asNobody),
                      expected);
            EXPECT_EQ(StatOf(target).st_uid, c.fileOwner);
            chmod(folder.c_str(), 0755);
        }
    }
}

// A save through a temporary, killed the moment a name appears in the folder (the named
// temporary as it is made, the unnamed one's name just before the rename), leaves the old file
// or the new one and no other name.
TEST_F(SaveAttackTest, SignalAsATemporaryNameAppearsLeavesNoName) {
    for (const TemporaryKind& kind : kTemporaryKinds) {
        for (const int sig : kCatchable) {
            SCOPED_TRACE(std::string(kind.name) + ", " + sigabbrev_np(sig));
            std::optional<NamedTemporariesOnly> named;
            if (!kind.unnamed) named.emplace();
            WriteWhole(Path("pic.bmp"), OldContent());
            const std::string outcome =
                KillSaveAt(Moment::NameAppears, sig, Path("pic.bmp"), OldContent(), NewContent());
            const std::string end = std::string("ended by ") + sigabbrev_np(sig);
            EXPECT_TRUE(outcome == end + "; old; pic.bmp" || outcome == end + "; new; pic.bmp")
                << outcome;
        }
    }
}

// Only a folder that refuses a new entry leads to writing in place: on a file system without
// free inodes the save is the create error, with the system's reason, and the file is untouched.
// A hard-linked file there is written in place, and a signal still waits for its copy.
TEST_F(SaveAttackTest, NoFreeInodesIsTheCreateErrorAndTheFileStaysUntouched) {
    if (const std::string why = privatemounts::WhyNoMounts(); !why.empty()) GTEST_SKIP() << why;
    fs::create_directory(Path("small"));
    const std::string outcome = InChild(
        [&]() -> std::string {
            if (std::string why = privatemounts::EnterPrivateMounts(); !why.empty())
                return "skip: " + why;
            if (std::string why =
                    privatemounts::MountSmallExt4(Path("ext4.img"), Path("small"), 64, 64);
                !why.empty())
                return "skip: " + why;
            // The files saved live in a folder of their own; the rest of the inodes are filled.
            fs::create_directory(Path("small/pictures"));
            const std::string target = Path("small/pictures/pic.bmp");
            const std::string linked = Path("small/pictures/linked.bmp");
            WriteWhole(target, OldContent());
            WriteWhole(linked, OldContent());
            fs::create_hard_link(linked, Path("small/pictures/second-name.bmp"));
            for (int i = 0; i < 1000; ++i) {
                const int fd = open(Path("small/fill" + std::to_string(i)).c_str(),
                                    O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                if (fd < 0) break;
                close(fd);
            }
            const ino_t inode = StatOf(target).st_ino;
            std::string result;
            for (const TemporaryKind& kind : kTemporaryKinds) {
                std::optional<NamedTemporariesOnly> named;
                if (!kind.unnamed) named.emplace();
                int error = 0;
                result += ErrorOf([&] {
                    try {
                        plat::SaveFileSafely(target, Writing(NewContent()));
                    } catch (const plat::EStreamError& e) {
                        error = e.SystemError();
                        throw;
                    }
                });
                const char* reason = strerrorname_np(error);
                result += std::string(" (") + (reason != nullptr ? reason : "no reason") + "), " +
                          StateOf(target, OldContent(), NewContent()) +
                          (StatOf(target).st_ino == inode ? "" : ", another inode") + "\n";
            }
            for (const int sig : kCatchable)
                result +=
                    KillSaveAt(Moment::TargetChanges, sig, linked, OldContent(), NewContent()) +
                    "\n";
            return result;
        },
        120);
    if (outcome.rfind("skip: ", 0) == 0) GTEST_SKIP() << outcome.substr(6);
    std::string expected;
    for (int i = 0; i < 2; ++i)
        expected +=
            "EFCreateError: " + CreateErrorFor(Path("small/pictures/pic.bmp")) + " (ENOSPC), old\n";
    for (const int sig : kCatchable)
        expected += std::string("ended by ") + sigabbrev_np(sig) +
                    "; new; linked.bmp pic.bmp second-name.bmp\n";
    EXPECT_EQ(outcome, expected);
}

// On FUSE (no O_TMPFILE, a slow copy), through bindfs: a signal as the copy in place starts
// waits for it, and one as the named temporary appears leaves no name.
TEST_F(SaveAttackTest, SignalsOnAFileSystemWithoutUnnamedFiles) {
    if (const std::string why = privatemounts::WhyNoFuse(); !why.empty()) GTEST_SKIP() << why;
    REQUIRE_TEST_INPUT(testinputs::HaveTool("bindfs"), "program bindfs (Debian package bindfs)");
    fs::create_directory(Path("source"));
    fs::create_directory(Path("view"));
    const std::string outcome = InChild(
        [&]() -> std::string {
            if (std::string why = privatemounts::EnterPrivateMounts(); !why.empty())
                return "skip: " + why;
            if (std::string why = privatemounts::MountBindfs(Path("source"), Path("view"));
                !why.empty())
                return "skip: " + why;
            std::string result;
            const std::string target = Path("view/pic.bmp");
            for (const int sig : kCatchable) {
                WriteWhole(target, OldContent());
                fs::create_hard_link(target, Path("view/other-name.bmp"));
                result += KillSaveAt(Moment::TargetChanges, sig, target, OldContent(), NewContent(),
                                     false, Path("source/pic.bmp"));
                // What the kernel still holds for the mount reaches the file underneath; the other
                // name is read there, since the mount may show it from a cache of its own.
                if (const int mount = open(Path("view").c_str(), O_RDONLY | O_CLOEXEC);
                    mount >= 0) {
                    syncfs(mount);
                    close(mount);
                }
                result += ", the other name " +
                          StateOf(Path("source/other-name.bmp"), OldContent(), NewContent()) + "\n";
                fs::remove(Path("view/other-name.bmp"));
                WriteWhole(target, OldContent());
                result += KillSaveAt(Moment::NameAppears, sig, target, OldContent(), NewContent(),
                                     false, Path("source/pic.bmp")) +
                          "\n";
            }
            return result;
        },
        120);
    if (outcome.rfind("skip: ", 0) == 0) GTEST_SKIP() << outcome.substr(6);
    std::string expected;
    for (const int sig : kCatchable) {
        const std::string end = std::string("ended by ") + sigabbrev_np(sig);
        expected +=
            end + "; new; other-name.bmp pic.bmp, the other name new\n" + end + "; old; pic.bmp\n";
    }
    EXPECT_EQ(outcome, expected);
    EXPECT_FALSE(privatemounts::Mounted(Path("view")));  // the mount went with the child
}

// Where a rename cannot replace the file, no temporary name is ever made: another user's file in
// a sticky folder (watched as the save runs), and an append-only folder, which would keep any
// name for good, also when the save fails.
TEST_F(SaveAttackTest, NoTemporaryNameWhereTheRenameCannotSucceed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: another user's file, an append-only folder";
    {
        SCOPED_TRACE("another user's file in a sticky folder");
        const std::string folder = Folder("sticky", 01777);
        WriteWhole(folder + "/pic.bmp", "old");
        Own(folder + "/pic.bmp", 1234, 0666);
        const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, folder.c_str(), IN_CREATE), 0);
        for (const TemporaryKind& kind : kTemporaryKinds) {
            SCOPED_TRACE(kind.name);
            const std::string outcome = InChild([&] {
                plat::AllowUnnamedTemporaries(kind.unnamed);
                if (!BecomeNobody()) return std::string("cannot become nobody");
                return ErrorOf(
                    [&] { plat::SaveFileSafely(folder + "/pic.bmp", Writes(kind.name)); });
            });
            EXPECT_EQ(outcome, "(none)");
            EXPECT_EQ(ReadFile(folder + "/pic.bmp"), kind.name);
        }
        alignas(inotify_event) char events[4096];
        const ssize_t got = read(watch, events, sizeof events);
        close(watch);
        std::string created;
        for (ssize_t at = 0; at < got;) {
            const auto* e = reinterpret_cast<const inotify_event*>(events + at);
            created += std::string(e->len > 0 ? e->name : "?") + " ";
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
        EXPECT_EQ(created, "");
    }
    {
        SCOPED_TRACE("append-only folder");
        const std::string folder = Folder("append-only", 0755);
        WriteWhole(folder + "/pic.bmp", "old");
        const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        int flags = 0;
        if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 ||
            (flags |= FS_APPEND_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0)) {
            close(fd);
            GTEST_SKIP() << "this file system has no append-only folders";
        }
        struct Unseal {  // however the test ends, the folder can be removed again
            int fd;
            ~Unseal() {
                int f = 0;
                if (ioctl(fd, FS_IOC_GETFLAGS, &f) == 0) {
                    f &= ~FS_APPEND_FL;
                    ioctl(fd, FS_IOC_SETFLAGS, &f);
                }
                close(fd);
            }
        } unseal{fd};
        for (const TemporaryKind& kind : kTemporaryKinds) {
            SCOPED_TRACE(kind.name);
            std::optional<NamedTemporariesOnly> named;
            if (!kind.unnamed) named.emplace();
            const std::string fresh = folder + "/new-" + (kind.unnamed ? "u" : "n") + ".bmp";
            EXPECT_EQ(
                ErrorOf([&] { plat::SaveFileSafely(folder + "/pic.bmp", Writes(kind.name)); }),
                "(none)");
            EXPECT_EQ(ErrorOf([&] { plat::SaveFileSafely(fresh, Writes("made")); }), "(none)");
            EXPECT_EQ(ErrorOf([&] {
                          plat::SaveFileSafely(folder + "/pic.bmp", [](plat::TStream* s) {
                              s->WriteBuffer("partial", 7);
                              throw plat::EInvalidGraphic("encode failed");
                          });
                      }),
                      "EInvalidGraphic: encode failed");
            EXPECT_EQ(ReadFile(folder + "/pic.bmp"), kind.name);
            EXPECT_EQ(ReadFile(fresh), "made");
        }
        EXPECT_EQ(NamesIn(folder), "new-n.bmp new-u.bmp pic.bmp");
    }
}

// Another user's file in a folder anyone may write keeps its owner and group: a user who cannot
// give them back writes it in place (as cp does) instead of replacing it with a file of their own.
TEST_F(SaveAttackTest, AnOwnerThatCannotBeGivenBackIsKept) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: another user's file";
    const std::string folder = Folder("shared", 0777);
    WriteWhole(folder + "/pic.bmp", "old content");
    Own(folder + "/pic.bmp", 1234, 0666);
    const ino_t inode = StatOf(folder + "/pic.bmp").st_ino;
    for (const TemporaryKind& kind : kTemporaryKinds) {
        SCOPED_TRACE(kind.name);
        const std::string outcome = InChild([&] {
            plat::AllowUnnamedTemporaries(kind.unnamed);
            if (!BecomeNobody()) return std::string("cannot become nobody");
            return ErrorOf([&] { plat::SaveFileSafely(folder + "/pic.bmp", Writes(kind.name)); });
        });
        EXPECT_EQ(outcome, "(none)");
        const struct stat st = StatOf(folder + "/pic.bmp");
        EXPECT_EQ(ReadFile(folder + "/pic.bmp"), kind.name);
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 1234u);
        EXPECT_EQ(st.st_ino, inode);
        EXPECT_EQ(NamesIn(folder), "pic.bmp");
    }
}

// The kernel's fs.protected_symlinks rule, applied by the save itself: in a sticky folder that
// anyone may write, a link is followed only when it is the saver's or the folder owner's.
TEST_F(SaveAttackTest, LinksOthersPlantedInStickyFoldersAreNotFollowed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: links and folders of other users";
    struct Case {
        const char* name;
        mode_t folderMode;
        uid_t folderOwner;
        uid_t linkOwner;
        bool followed;
    };
    const Case cases[] = {
        {"another user's link in a sticky world-writable folder", 01777, 0, 1234, false},
        {"the folder owner's link there", 01777, 1234, 1234, true},
        {"the saver's own link there", 01777, 0, 0, true},
        {"another user's link in a folder without the sticky bit", 0777, 0, 1234, true},
        {"another user's link in a sticky folder not all may write", 01775, 0, 1234, true},
    };
    WriteWhole(Path("victim.bmp"), "wedding");
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteWhole(Path("victim.bmp"), "wedding");
        const std::string folder =
            Folder("links" + std::to_string(n++), c.folderMode, c.folderOwner);
        const std::string link = folder + "/report.bmp";
        fs::create_symlink(Path("victim.bmp"), link);
        ASSERT_EQ(lchown(link.c_str(), c.linkOwner, c.linkOwner), 0);
        const std::string outcome = ErrorOf([&] { plat::SaveFileSafely(link, Writes("report")); });
        EXPECT_EQ(outcome, c.followed ? "(none)" : "EFCreateError: " + CreateErrorFor(link));
        EXPECT_EQ(ReadFile(Path("victim.bmp")), c.followed ? "report" : "wedding");
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(NamesIn(folder), "report.bmp");
    }
}

// More saves at once than any fixed table would hold, each with a named temporary, all ended by
// one signal: every name goes.
TEST_F(SafeFileTest, ASignalRemovesTheNamesOfAnyNumberOfSaves) {
    constexpr int kSaves = 150;
    const std::string outcome = InChild(
        [&] {
            plat::AllowUnnamedTemporaries(false);
            signal(SIGTERM, SIG_DFL);
            std::mutex lock;
            std::condition_variable allWriting;
            int writing = 0;
            std::vector<std::thread> savers;
            savers.reserve(kSaves);
            for (int i = 0; i < kSaves; ++i) {
                savers.emplace_back([&, i] {
                    try {
                        plat::SaveFileSafely(Path("out" + std::to_string(i) + ".bmp"),
                                             [&](plat::TStream* s) {
                                                 s->WriteBuffer("part", 4);
                                                 std::unique_lock<std::mutex> held(lock);
                                                 if (++writing == kSaves) allWriting.notify_all();
                                                 allWriting.wait(held, [] { return false; });
                                             });
                    } catch (...) {}
                });
            }
            {
                std::unique_lock<std::mutex> held(lock);
                allWriting.wait(held, [&] { return writing == kSaves; });
            }
            const std::size_t during = Listing().size();
            if (during != kSaves) return "names while writing: " + std::to_string(during);
            kill(getpid(), SIGTERM);
            for (;;) pause();
        },
        60);
    EXPECT_EQ(outcome, "child failed");  // it ended by the signal
    EXPECT_TRUE(Listing().empty()) << Listing().size() << " names left";
}

// A signal that comes during a copy in place, in a program whose own handler lets it go on (as
// the viewer's thread would), reaches that handler once the file is whole; saves work afterwards.
int gDeferredFd = -1;
std::atomic<int> gHandlerSawWholeFile{-1};
void CheckFileInHandler(int) {
    char last = 0;
    const off_t end = static_cast<off_t>(NewContent().size()) - 1;
    gHandlerSawWholeFile = pread(gDeferredFd, &last, 1, end) == 1 && last == 'n' ? 1 : 0;
}

TEST_F(SafeFileTest, ASignalDuringACopyInPlaceReachesTheProgramOnceTheFileIsWhole) {
    const std::string target = Path("pic.bmp");
    WriteWhole(target, OldContent());
    fs::create_hard_link(target, Path("other-name.bmp"));
    gDeferredFd = open(target.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(gDeferredFd, 0);
    struct sigaction own {
    }, saved{};
    own.sa_handler = CheckFileInHandler;
    sigemptyset(&own.sa_mask);
    ASSERT_EQ(sigaction(SIGHUP, &own, &saved), 0);
    gHandlerSawWholeFile = -1;
    const int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, target.c_str(), IN_MODIFY), 0);
    std::thread signaller([watch] {
        pollfd ready{watch, POLLIN, 0};
        if (poll(&ready, 1, 20000) == 1) kill(getpid(), SIGHUP);
    });
    const std::string error = ErrorOf([&] { plat::SaveFileSafely(target, Writing(NewContent())); });
    signaller.join();
    close(watch);
    // The handler may run on the signaller's thread: wait a little for it.
    for (int i = 0; i < 200 && gHandlerSawWholeFile.load() < 0; ++i) usleep(5000);
    sigaction(SIGHUP, &saved, nullptr);
    close(gDeferredFd);
    EXPECT_EQ(error, "(none)");
    EXPECT_EQ(gHandlerSawWholeFile.load(), 1);
    EXPECT_EQ(ReadWhole(Path("other-name.bmp")), NewContent());
    EXPECT_EQ(ErrorOf([&] { plat::SaveFileSafely(Path("after.bmp"), Writes("after")); }), "(none)");
}

}  // namespace
