// Reading ahead: a large read returns at once, and every byte a user awaits is the file's.
#include "platform/read_ahead.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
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

std::string WriteFile(const std::string& Path, const std::vector<std::uint8_t>& Data) {
    const int fd = open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_EQ(write(fd, Data.data(), Data.size()), static_cast<ssize_t>(Data.size()));
    close(fd);
    return Path;
}

TEST_F(ReadAheadTest, AwaitedBytesAreTheFilesWhereverTheyLie) {
    const std::size_t size = static_cast<std::size_t>(TReadAheadStream::kAheadFrom) * 3 + 12345;
    const std::vector<std::uint8_t> data = Pattern(size);
    const std::string path = WriteFile(Path("in.bin"), data);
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
        // The end first (the last piece), then the start and the middle.
        for (const std::size_t at : {size - 200, std::size_t{0}, size / 2}) {
            SCOPED_TRACE(at);
            EXPECT_TRUE(TReadAheadStream::AwaitBytes(rest.data() + at, 100));
            EXPECT_TRUE(
                std::equal(rest.begin() + at, rest.begin() + at + 100, data.begin() + 100 + at));
        }
        s.Complete();
        EXPECT_FALSE(s.CutShort());
        EXPECT_TRUE(std::equal(rest.begin(), rest.begin() + (size - 100), data.begin() + 100));
    }
    close(fd);
}

// A file that shrinks after it was measured: the bytes it still has are its own, the missing
// ones zeros, and awaiting them says that they never came.
TEST_F(ReadAheadTest, FileThatShrankMeanwhileIsToldOfAndZeroed) {
    const std::size_t size = static_cast<std::size_t>(TReadAheadStream::kAheadFrom) * 2;
    const std::size_t kept = size / 3 + 777;
    const std::vector<std::uint8_t> data = Pattern(size);
    const std::string path = Path("in.bin");
    WriteFile(path, data);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        TReadAheadStream s(fd);
        ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(kept)), 0);
        std::vector<std::uint8_t> all(size, 0xAA);
        ASSERT_EQ(s.Read(all.data(), static_cast<std::int64_t>(size)),
                  static_cast<std::int64_t>(size));
        EXPECT_TRUE(TReadAheadStream::AwaitBytes(all.data(), kept));
        EXPECT_FALSE(TReadAheadStream::AwaitBytes(all.data() + kept - 1, 2));
        EXPECT_FALSE(TReadAheadStream::AwaitBytes(all.data() + size - 10, 10));
        EXPECT_TRUE(s.CutShort());
        EXPECT_TRUE(std::equal(all.begin(), all.begin() + kept, data.begin()));
        EXPECT_TRUE(
            std::all_of(all.begin() + kept, all.end(), [](std::uint8_t b) { return b == 0; }));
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

// How many of the file's pages are in memory, and how many it has.
std::pair<std::size_t, std::size_t> ResidentPages(const std::string& Path) {
    const int fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    fstat(fd, &st);
    const auto size = static_cast<std::size_t>(st.st_size);
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    std::vector<unsigned char> in((size + page - 1) / page);
    mincore(map, size, in.data());
    munmap(map, size);
    return {static_cast<std::size_t>(
                std::count_if(in.begin(), in.end(), [](unsigned char c) { return c & 1; })),
            in.size()};
}

// A file that has left memory comes back in after the hint, without anyone reading it.
TEST_F(ReadAheadTest, HintBringsFileIn) {
    const std::string path = WriteFile(Path("cold.jpg"), Pattern(std::size_t{4} << 20));
    {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        fsync(fd);
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        close(fd);
    }
    auto [resident, pages] = ResidentPages(path);
    if (resident == pages) GTEST_SKIP() << "this file system keeps the file in memory";

    HintRead(path, std::int64_t{4} << 20);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((resident = ResidentPages(path).first) < pages &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(resident, pages);
}

// Whether the thread is in the middle of an openat call (its first field in /proc is the call).
bool WaitsInOpen(pid_t Thread) {
    if (Thread == 0) return false;
    std::ifstream in("/proc/self/task/" + std::to_string(Thread) + "/syscall");
    long call = -1;
    return static_cast<bool>(in >> call) && call == SYS_openat;
}

// Opening a FIFO would let a writer waiting for a reader go on (to a reader that is gone at once):
// the hint leaves it waiting.
TEST_F(ReadAheadTest, HintLeavesFifoUnopened) {
    const std::string path = Path("fifo.jpg");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    std::atomic<bool> writerIn{false};
    std::atomic<pid_t> writerId{0};
    std::thread writer([&] {
        writerId = gettid();
        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);  // waits for a reader
        writerIn = true;
        if (fd >= 0) close(fd);
    });
    // However the test ends, a reader lets the writer go before it is joined.
    struct Release {
        const std::string& path;
        std::thread& writer;
        ~Release() {
            const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            writer.join();
            if (reader >= 0) close(reader);
        }
    } release{path, writer};
    // Only a writer already waiting in its open would see a reader come and go.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!WaitsInOpen(writerId) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(WaitsInOpen(writerId));
    HintRead(path, 1 << 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(writerIn);
}

}  // namespace
