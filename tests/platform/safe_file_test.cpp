// Saving through a temporary file: what a failure leaves behind, and what a success keeps.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "platform/exceptions.h"
#include "platform/format.h"
#include "platform/safe_file.h"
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
    static mode_t ModeOf(const std::string& Name) {
        struct stat st {};
        EXPECT_EQ(stat(Name.c_str(), &st), 0);
        return st.st_mode & 07777;
    }
    // Names in the folder (a leftover temporary would show here).
    std::set<std::string> Listing() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
        return names;
    }

    static std::function<void(plat::TStream*)> Writes(const std::string& Content) {
        return [Content](plat::TStream* s) { s->WriteBuffer(Content.data(), static_cast<std::int64_t>(Content.size())); };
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

std::string CreateErrorFor(const std::string& Name) { return plat::Format(plat::msg::SFCreateError, {Name}); }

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
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(holder), {}), "old content that is longer");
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
        {"encoder raises", [](plat::TStream* s) {
             s->WriteBuffer("partial", 7);
             throw plat::EInvalidGraphic("encode failed");
         }, "EInvalidGraphic"},
        {"disk full", [](plat::TStream* s) {
             const std::vector<char> block(64 * 1024, 'x');
             FileSizeLimit limit(4096);
             s->WriteBuffer(block.data(), static_cast<std::int64_t>(block.size()));
         }, "EWriteError"},
        {"nothing written, then raises", [](plat::TStream*) { throw plat::EOutOfMemory(); }, "EOutOfMemory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(Path("keep.bin"), "precious");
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
        EXPECT_EQ(Listing(), (std::set<std::string>{"keep.bin"}));
    }
}

TEST_F(SafeFileTest, FailedWriteCreatesNoFile) {
    EXPECT_THROW(plat::SaveFileSafely(Path("none.bin"), [](plat::TStream*) { throw plat::EAbort(""); }),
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

// A device cannot be renamed over and has no content to lose: it is written in place, and a
// device that takes nothing gives the write error.
TEST_F(SafeFileTest, DevicesAreWrittenInPlace) {
    if (access("/dev/full", W_OK) != 0 || access("/dev/null", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    EXPECT_NO_THROW(plat::SaveFileSafely("/dev/null", Writes("discarded")));
    try {
        plat::SaveFileSafely("/dev/full", Writes("no room"));
        ADD_FAILURE() << "no error";
    } catch (const plat::EWriteError& e) {
        EXPECT_EQ(e.Message(), plat::msg::SWriteError);
    }
}

}  // namespace
