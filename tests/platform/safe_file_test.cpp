// Saving through a temporary file: what a failure or a kill leaves behind, what a success
// keeps, and the targets that are written in place.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/exceptions.h"
#include "platform/format.h"
#include "platform/safe_file.h"
#include "tests/platform/child_process.h"
#include "tests/platform/error_of.h"
#include "tests/temp_dir_test.h"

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

}  // namespace
