// Reading ahead: a large read returns at once, and every byte a user awaits is the file's.
#include "platform/read_ahead.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "tests/temp_dir_test.h"

using namespace plat;

namespace {

using ReadAheadTest = TempDirTest;

std::vector<std::uint8_t> Pattern(std::size_t Count) {
    std::vector<std::uint8_t> bytes(Count);
    for (std::size_t i = 0; i < Count; ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + i / 4093);
    return bytes;
}

TEST_F(ReadAheadTest, AwaitedBytesAreTheFilesWhereverTheyLie) {
    const std::size_t size = static_cast<std::size_t>(TReadAheadStream::kAheadFrom) * 3 + 12345;
    const std::vector<std::uint8_t> data = Pattern(size);
    const std::string path = Path("in.bin");
    {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_EQ(write(fd, data.data(), size), static_cast<ssize_t>(size));
        close(fd);
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        TReadAheadStream s(fd);
        EXPECT_EQ(s.GetSize(), static_cast<std::int64_t>(size));
        std::uint8_t head[100];
        ASSERT_EQ(s.Read(head, 100), 100);  // a small read is made at once
        EXPECT_TRUE(std::equal(head, head + 100, data.begin()));
        // Asks for more than is left: gets what is left, at once.
        std::vector<std::uint8_t> rest(size);
        ASSERT_EQ(s.Read(rest.data(), static_cast<std::int64_t>(size)),
                  static_cast<std::int64_t>(size - 100));
        EXPECT_EQ(s.GetPosition(), static_cast<std::int64_t>(size));
        // The start first (the fill's last piece), then the middle and the end.
        for (const std::size_t at : {std::size_t{0}, size / 2, size - 200}) {
            SCOPED_TRACE(at);
            TReadAheadStream::AwaitBytes(rest.data() + at, 100);
            EXPECT_TRUE(
                std::equal(rest.begin() + at, rest.begin() + at + 100, data.begin() + 100 + at));
        }
        s.Complete();
        EXPECT_TRUE(std::equal(rest.begin(), rest.begin() + (size - 100), data.begin() + 100));
    }
    close(fd);
}

// Through a pipe nothing can go ahead: the read is made at once.
TEST(ReadAheadPipeTest, PipeIsReadAtOnce) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "abcdef", 6), 6);
    close(p[1]);
    {
        TReadAheadStream s(p[0]);
        char buf[16] = {};
        EXPECT_EQ(s.Read(buf, 16), 6);
        EXPECT_STREQ(buf, "abcdef");
    }
    close(p[0]);
}

}  // namespace
