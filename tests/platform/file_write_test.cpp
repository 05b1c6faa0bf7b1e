#include "platform/file_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "tests/temp_dir_test.h"

namespace {

using FileWriteTest = TempDirTest;

std::vector<std::uint8_t> Pattern(std::size_t Count) {
    std::vector<std::uint8_t> bytes(Count);
    for (std::size_t i = 0; i < Count; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return bytes;
}

// Each piece lands at its own place in the file, with or without an offset, and a write at an
// offset leaves the file position where it was.
TEST_F(FileWriteTest, PiecesLandInOrderAtThePositionOrAtTheOffset) {
    const std::int64_t count = plat::kWritePiece * 5 / 2 + 3;
    const std::vector<std::uint8_t> data = Pattern(static_cast<std::size_t>(count));
    const int fd = open(Path("out").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(plat::WriteInPieces(fd, "head", 4), 4);
    const std::int64_t offset = 1000;
    EXPECT_EQ(plat::WriteInPieces(fd, data.data(), count, offset), count);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 4);
    ASSERT_EQ(plat::WriteInPieces(fd, data.data(), count), count);  // over the offset write's start

    std::vector<std::uint8_t> back(static_cast<std::size_t>(offset + count));
    ASSERT_EQ(pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
    close(fd);
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 4, "head"));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin() + 4));
    // What the second write did not cover still holds the offset write's bytes.
    const std::int64_t tail = offset + count - (4 + count);
    EXPECT_TRUE(std::equal(data.end() - tail, data.end(), back.end() - tail));
}

}  // namespace
