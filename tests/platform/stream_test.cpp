// Streams: exact reads and writes, the memory stream's block, file streams and their errors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <thread>
#include <vector>

#include "platform/exceptions.h"
#include "platform/streams.h"
#include "tests/limits_scope.h"
#include "tests/platform/child_process.h"
#include "tests/platform/error_of.h"
#include "tests/temp_dir_test.h"

using namespace plat;
namespace fs = std::filesystem;

namespace {

// Takes at most `limit` bytes in all, then refuses.
class LimitedStream : public TStream {
public:
    explicit LimitedStream(std::int64_t limit) : limit_(limit) {}
    std::int64_t Read(void*, std::int64_t Count) override {
        return std::min<std::int64_t>(Count, 0);
    }
    std::int64_t Write(const void*, std::int64_t Count) override {
        std::int64_t n = std::min(Count, limit_ - written_);
        written_ += n;
        return n;
    }
    std::int64_t Seek(std::int64_t, TSeekOrigin) override { return written_; }
    std::int64_t written_ = 0;

private:
    std::int64_t limit_;
};

class TempDir : public TempDirTest {};

}  // namespace

TEST(MemoryStreamTest, ExactReadFailsWhenShortAndZeroCountMovesNothing) {
    TMemoryStream s;
    const char data[] = "abcdef";
    s.WriteBuffer(data, 6);
    EXPECT_EQ(s.GetSize(), 6);
    s.SetPosition(2);
    char buf[8] = {};
    s.ReadBuffer(buf, 4);
    EXPECT_STREQ(buf, "cdef");
    s.ReadBuffer(nullptr, 0);
    s.WriteBuffer(nullptr, 0);
    EXPECT_EQ(s.GetPosition(), 6);
    s.SetPosition(4);
    EXPECT_EQ(ErrorOf([&] { s.ReadBuffer(buf, 3); }), "EReadError: ｽﾄﾘｰﾑからの読み込みｴﾗｰ");
    EXPECT_EQ(s.Read(buf, 10), 0);  // the failed exact read took what there was
    EXPECT_EQ(s.Seek(-1, TSeekOrigin::soEnd), 5);
}

TEST(MemoryStreamTest, GrowsKeepingContentAndFillsGaps) {
    TMemoryStream s;
    std::vector<std::uint8_t> chunk(1000);
    for (int i = 0; i < 3000; ++i) {
        std::fill(chunk.begin(), chunk.end(), static_cast<std::uint8_t>(i));
        s.WriteBuffer(chunk.data(), static_cast<std::int64_t>(chunk.size()));
    }
    ASSERT_EQ(s.GetSize(), 3000000);
    const auto* m = static_cast<const std::uint8_t*>(s.Memory());
    EXPECT_EQ(m[0], 0);
    EXPECT_EQ(m[1500 * 1000 + 7], static_cast<std::uint8_t>(1500));
    EXPECT_EQ(m[2999999], static_cast<std::uint8_t>(2999));
    // Writing past the end leaves zeros between.
    TMemoryStream g;
    g.SetPosition(5);
    g.WriteBuffer("x", 1);
    ASSERT_EQ(g.GetSize(), 6);
    EXPECT_EQ(std::memcmp(g.Memory(), "\0\0\0\0\0x", 6), 0);
    g.SetSize(2);
    EXPECT_EQ(g.GetPosition(), 2);
    g.Clear();
    EXPECT_EQ(g.GetSize(), 0);
    EXPECT_EQ(g.Memory(), nullptr);
}

// Past what is left of the memory budget a size is refused before the block is asked for; within
// it, a block the allocator cannot give is the stream's own error. Neither changes the stream.
TEST(MemoryStreamTest, SizeThatCannotBeAllocatedIsAStreamError) {
    TMemoryStream s;
    s.WriteBuffer("keep", 4);
    testsupport::LimitsScope limits;
    limits->MaxMemory =
        MemoryInUse() + 100;  // the block holds a whole page; 100 bytes more are left
    const std::string outOfMemory = std::string("EOutOfMemory: ") + msg::SOutOfMemory;
    EXPECT_EQ(ErrorOf([&] { s.SetSize(4096 + 101); }), outOfMemory);
    EXPECT_EQ(ErrorOf([&] {
                  s.SetPosition(1 << 20);
                  s.Write("y", 1);
              }),
              outOfMemory);
    ASSERT_EQ(s.GetSize(), 4);
    EXPECT_NO_THROW(s.SetSize(4096 + 100));  // exactly what is left
    s.SetSize(4);
    limits->MaxMemory = ~std::uint64_t{0};
    const std::string expected = "EStreamError: ﾒﾓﾘｽﾄﾘｰﾑの拡大中にﾒﾓﾘが足りなくなりました";
    EXPECT_EQ(ErrorOf([&] { s.SetSize(std::int64_t{1} << 47); }), expected);  // realloc refuses
    EXPECT_EQ(ErrorOf([&] { s.SetSize(INT64_MAX); }), expected);
    EXPECT_EQ(ErrorOf([&] { s.SetSize(-1); }), expected);
    // The stream is unchanged by the failures.
    ASSERT_EQ(s.GetSize(), 4);
    EXPECT_EQ(std::memcmp(s.Memory(), "keep", 4), 0);
}

// A source of unknown size (a pipe: no size, no seeking) is read piece by piece to its end, and
// stopped with the out-of-memory error where the memory budget ends.
TEST(MemoryStreamTest, SourceOfUnknownSizeIsReadInPiecesWithinTheBudget) {
    class TUnsized : public TStream {
    public:
        explicit TUnsized(std::int64_t Size) : size_(Size) {}
        std::int64_t Read(void* Buffer, std::int64_t Count) override {
            const std::int64_t n =
                std::min<std::int64_t>(std::min<std::int64_t>(Count, 1000), size_ - pos_);
            for (std::int64_t i = 0; i < n; ++i)
                static_cast<std::uint8_t*>(Buffer)[i] = std::uint8_t(pos_ + i);
            pos_ += n;
            return n;
        }
        std::int64_t Write(const void*, std::int64_t) override { return 0; }
        std::int64_t Seek(std::int64_t, TSeekOrigin) override { return -1; }
        std::int64_t GetSize() override { return -1; }

    private:
        std::int64_t size_, pos_ = 0;
    };
    TMemoryStream m;
    TUnsized whole(3 << 20);
    m.LoadFromStream(&whole);
    ASSERT_EQ(m.GetSize(), 3 << 20);
    EXPECT_EQ(static_cast<const std::uint8_t*>(m.Memory())[(3 << 20) - 1],
              std::uint8_t((3 << 20) - 1));
    EXPECT_EQ(m.GetPosition(), 0);

    testsupport::LimitsScope limits;
    m.Clear();
    limits->MaxMemory = MemoryInUse() + (1 << 20);
    TUnsized tooLarge(std::int64_t{1} << 40);
    EXPECT_EQ(ErrorOf([&] { m.LoadFromStream(&tooLarge); }),
              std::string("EOutOfMemory: ") + msg::SOutOfMemory);
    EXPECT_LE(m.GetSize(), 1 << 20);
}

TEST(StreamTest, ExactWriteFailsWhenTheStreamTakesFewer) {
    LimitedStream s(10);
    std::vector<char> data(16, 'x');
    s.WriteBuffer(data.data(), 10);
    EXPECT_EQ(ErrorOf([&] { s.WriteBuffer(data.data(), 1); }), "EWriteError: ｽﾄﾘｰﾑへの書き込みｴﾗｰ");
    char c;
    EXPECT_EQ(ErrorOf([&] { s.ReadBuffer(&c, 1); }), "EReadError: ｽﾄﾘｰﾑからの読み込みｴﾗｰ");
}

TEST(StreamTest, CopyFromWholeSourceAndPart) {
    TMemoryStream src, dst;
    std::vector<std::uint8_t> data(200000);
    std::iota(data.begin(), data.end(), 0);
    src.WriteBuffer(data.data(), static_cast<std::int64_t>(data.size()));
    EXPECT_EQ(dst.CopyFrom(&src, 0), 200000);  // 0: all of it, from the start
    ASSERT_EQ(dst.GetSize(), 200000);
    EXPECT_EQ(std::memcmp(dst.Memory(), data.data(), data.size()), 0);
    src.SetPosition(199990);
    EXPECT_THROW(dst.CopyFrom(&src, 11), EReadError);
}

TEST_F(TempDir, FileStreamErrorsCarryTheFullName) {
    const fs::path cwd = fs::current_path();
    fs::current_path(dir_);
    const std::string full = (dir_ / "missing.bmp").string();
    EXPECT_EQ(ErrorOf([] { TFileStream("missing.bmp", fmOpenRead); }),
              "EFOpenError: ﾌｧｲﾙ " + full + " は開けません");
    EXPECT_EQ(ErrorOf([] { TFileStream("./sub/../missing.bmp", fmOpenRead); }),
              "EFOpenError: ﾌｧｲﾙ " + full + " は開けません");
    EXPECT_EQ(
        ErrorOf([] { TFileStream("no/such/dir/out.jpg", fmCreate); }),
        "EFCreateError: ﾌｧｲﾙ " + (dir_ / "no/such/dir/out.jpg").string() + " を作成できません");
    // A folder is not a file to read.
    fs::create_directory(dir_ / "photos.old");
    EXPECT_EQ(ErrorOf([] { TFileStream("photos.old", fmOpenRead); }),
              "EFOpenError: ﾌｧｲﾙ " + (dir_ / "photos.old").string() + " は開けません");
    fs::current_path(cwd);
}

TEST_F(TempDir, CreateReplacesAnExistingFile) {
    const std::string name = (dir_ / "a:b c.bin").string();
    {
        TFileStream f(name, fmCreate);
        f.WriteBuffer("0123456789", 10);
    }
    {
        TFileStream f(name, fmCreate);
        f.WriteBuffer("ab", 2);
        EXPECT_EQ(f.GetSize(), 2);
    }
    TFileStream r(name, fmOpenRead);
    EXPECT_EQ(r.GetSize(), 2);
    char buf[3] = {};
    r.ReadBuffer(buf, 2);
    EXPECT_STREQ(buf, "ab");
    EXPECT_THROW(r.ReadBuffer(buf, 1), EReadError);
    TMemoryStream m;
    m.LoadFromFile(name);
    EXPECT_EQ(m.GetSize(), 2);
    EXPECT_EQ(m.GetPosition(), 0);
}

// Writing to a full device falls short: an EWriteError, also when running as root.
TEST(HandleStreamTest, FullDeviceWriteIsAWriteError) {
    const int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (fd < 0) GTEST_SKIP() << "no /dev/full";
    THandleStream f(fd);
    EXPECT_EQ(ErrorOf([&] { f.WriteBuffer("x", 1); }), "EWriteError: ｽﾄﾘｰﾑへの書き込みｴﾗｰ");
}

// A file stream is over a regular file only. A FIFO (whose open would wait for a writer, then
// every read for data), a device, or a link to either is refused at once with the open or the
// create error, in every mode; a link to a regular file is followed.
TEST_F(TempDir, OnlyRegularFilesAreOpenedAndNothingBlocks) {
    ASSERT_EQ(mkfifo((dir_ / "x.bmp").c_str(), 0666), 0);
    fs::create_symlink("x.bmp", dir_ / "link-to-fifo.jpg");
    fs::create_symlink("/dev/null", dir_ / "null.bmp");
    {
        TFileStream f((dir_ / "real.bmp").string(), fmCreate);
        f.WriteBuffer("BM", 2);
    }
    fs::create_symlink("real.bmp", dir_ / "link-to-real.bmp");
    struct Mode {
        unsigned mode;
        const char* error;
    };
    const Mode modes[] = {{fmOpenRead, "EFOpenError: ﾌｧｲﾙ %s は開けません"},
                          {fmOpenWrite, "EFOpenError: ﾌｧｲﾙ %s は開けません"},
                          {fmCreate, "EFCreateError: ﾌｧｲﾙ %s を作成できません"}};
    for (const std::string name : {"x.bmp", "link-to-fifo.jpg", "null.bmp", "/dev/zero"}) {
        const std::string full = name[0] == '/' ? name : (dir_ / name).string();
        for (const Mode& m : modes) {
            SCOPED_TRACE(full + ", mode " + std::to_string(m.mode));
            const std::string outcome =
                InChild([&] { return ErrorOf([&] { TFileStream f(full, m.mode); }); });
            std::string expected = m.error;
            expected.replace(expected.find("%s"), 2, full);
            EXPECT_EQ(outcome, expected);
        }
    }
    TFileStream viaLink((dir_ / "link-to-real.bmp").string(), fmOpenRead);
    EXPECT_EQ(viaLink.GetSize(), 2);
}

// Standard input and output are often pipes, sometimes left non-blocking by whoever made them:
// the stream waits for data and for room instead of stopping short, and the pipe has no size.
TEST(HandleStreamTest, NonBlockingPipeIsReadAndWrittenWhole) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    constexpr int kTotal = 1 << 20;  // far beyond what the pipe holds
    std::vector<std::uint8_t> sent(kTotal);
    for (int i = 0; i < kTotal; ++i) sent[i] = static_cast<std::uint8_t>(i % 253);
    std::string writerError;
    std::thread writer([&, fd = fds[1]] {
        THandleStream out(fd);
        writerError = ErrorOf([&] { out.WriteBuffer(sent.data(), kTotal); });
    });
    THandleStream in(fds[0]);
    EXPECT_EQ(in.GetSize(), -1);
    std::vector<std::uint8_t> got(kTotal);
    const std::string readerError = ErrorOf([&] { in.ReadBuffer(got.data(), kTotal); });
    writer.join();
    EXPECT_EQ(writerError, "(none)");
    EXPECT_EQ(readerError, "(none)");
    EXPECT_TRUE(got == sent);
    std::uint8_t extra;
    EXPECT_EQ(in.Read(&extra, 1), 0);  // the writer has closed: the end, not a wait
}

// A pipe hands over data in pieces; one exact read of all of it still succeeds.
TEST(HandleStreamTest, ReadLoopsOverPartialCounts) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    constexpr int kTotal = 1 << 20;
    std::thread writer([fd = fds[1]] {
        std::vector<std::uint8_t> piece(997);
        for (int sent = 0; sent < kTotal;) {
            int n = std::min<int>(static_cast<int>(piece.size()), kTotal - sent);
            for (int i = 0; i < n; ++i) piece[i] = static_cast<std::uint8_t>((sent + i) % 251);
            if (write(fd, piece.data(), n) != n) break;
            sent += n;
        }
        close(fd);
    });
    THandleStream reader(fds[0]);
    std::vector<std::uint8_t> all(kTotal);
    reader.ReadBuffer(all.data(), kTotal);
    writer.join();
    bool same = true;
    for (int i = 0; i < kTotal; ++i) same = same && all[i] == i % 251;
    EXPECT_TRUE(same);
    std::uint8_t extra;
    EXPECT_THROW(reader.ReadBuffer(&extra, 1), EReadError);  // the writer has closed
}

TEST(ExpandFileNameTest, AbsoluteAndLexicallyClean) {
    const std::string cwd = fs::current_path().string();
    EXPECT_EQ(ExpandFileName("/a/b/../c/./d.bmp"), "/a/c/d.bmp");
    EXPECT_EQ(ExpandFileName("//a//b"), "/a/b");
    EXPECT_EQ(ExpandFileName("/.."), "/");
    EXPECT_EQ(ExpandFileName("x.jpg"), cwd + "/x.jpg");
    EXPECT_EQ(ExpandFileName("C:x.jpg"), cwd + "/C:x.jpg");  // ':' is an ordinary character here
}
