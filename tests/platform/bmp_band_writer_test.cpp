// The band writer: whatever rows it wrote early, the file ends as WriteBMP alone makes it.
#include "platform/bmp_band_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "error_of.h"
#include "platform/bitmap.h"
#include "platform/bmp_file.h"
#include "platform/file_write.h"
#include "platform/streams.h"
#include "tests/temp_dir_test.h"

using namespace plat;

namespace {

using Bytes = std::vector<std::uint8_t>;
using BandWriterTest = TempDirTest;

// Rows long enough that the picture takes several bands.
constexpr int kWidth = 1001;  // 3003 bytes a row at 24 bits: one byte of padding
constexpr int kHeight = 1200;

void Fill(TBitmap& B, int FromRow, int ToRow, int Seed) {
    const int bytes = B.Width() * (B.PixelFormat() == pf8bit    ? 1
                                   : B.PixelFormat() == pf32bit ? 4
                                                                : 3);
    for (int y = FromRow; y < ToRow; ++y) {
        std::uint8_t* row = B.ScanLine(y);
        for (int x = 0; x < bytes; ++x) row[x] = static_cast<std::uint8_t>(x * 3 + y * 7 + Seed);
    }
}

Bytes WriteBmpBytes(const TBitmap& B) {
    TMemoryStream s;
    WriteBMP(&s, B);
    const auto* p = static_cast<const std::uint8_t*>(s.Memory());
    return Bytes(p, p + s.GetSize());
}

Bytes FileBytes(const std::string& Path) {
    TFileStream f(Path, fmOpenRead);
    Bytes b(static_cast<std::size_t>(f.GetSize()));
    f.ReadBuffer(b.data(), static_cast<std::int64_t>(b.size()));
    return b;
}

// Waits (up to five seconds) until the thread has written Rows rows.
void AwaitWritten(const TBmpBandWriter& W, int Rows) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (W.RowsWritten() < Rows && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

struct Case {
    const char* name;
    TPixelFormat format;
    // Fills the bitmap, telling the writer of final rows as it goes; gives the bitmap to finish
    // with.
    std::function<TBitmap*(TBitmap& Filled, TBitmap& Other, TBmpBandWriter& W)> run;
};

TEST_F(BandWriterTest, FileIsWhatWriteBmpWritesWhateverTheBandsDid) {
    const Case cases[] = {
        {"every row told, 24 bits", pf24bit,
         [](TBitmap& B, TBitmap&, TBmpBandWriter& W) {
             for (int y = 0; y < kHeight; y += 10) {
                 Fill(B, y, y + 10, 1);
                 W.RowsFinal(B, y + 10);
             }
             AwaitWritten(W, kHeight);
             EXPECT_EQ(W.RowsWritten(), kHeight);  // written by the thread, not by Finish
             return &B;
         }},
        {"every row told, 8 bits", pf8bit,
         [](TBitmap& B, TBitmap&, TBmpBandWriter& W) {
             Fill(B, 0, kHeight, 2);
             W.RowsFinal(B, kHeight);
             AwaitWritten(W, kHeight);
             return &B;
         }},
        // A cancelled decode: the rows past the last one told are filled but never told.
        {"part told, the rest filled later", pf24bit,
         [](TBitmap& B, TBitmap&, TBmpBandWriter& W) {
             Fill(B, 0, kHeight / 2, 3);
             W.RowsFinal(B, kHeight / 2);
             AwaitWritten(W, 1);
             Fill(B, kHeight / 2, kHeight, 4);
             return &B;
         }},
        // WriteBMP copies rows with set padding bytes to clean them: the band's bytes must go.
        {"padding set after the rows were told", pf24bit,
         [](TBitmap& B, TBitmap&, TBmpBandWriter& W) {
             Fill(B, 0, kHeight, 5);
             for (int y = 0; y < kHeight; y += 7) B.ScanLine(y)[3 * std::ptrdiff_t{kWidth}] = 0xAB;
             W.RowsFinal(B, kHeight);
             AwaitWritten(W, kHeight);
             return &B;
         }},
        {"finished with other pixels", pf24bit,
         [](TBitmap& B, TBitmap& Other, TBmpBandWriter& W) {
             Fill(B, 0, kHeight, 6);
             W.RowsFinal(B, kHeight);
             AwaitWritten(W, kHeight);
             Other.Allocate(kWidth, kHeight, pf24bit);
             Fill(Other, 0, kHeight, 7);
             return &Other;
         }},
        {"32 bits, written by Finish alone", pf32bit,
         [](TBitmap& B, TBitmap&, TBmpBandWriter& W) {
             Fill(B, 0, kHeight, 8);
             W.RowsFinal(B, kHeight);
             EXPECT_EQ(W.RowsWritten(), 0);
             return &B;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TBitmap filled, other;
        filled.Allocate(kWidth, kHeight, c.format);
        const std::string path = Path(std::string("out") + std::to_string(&c - cases) + ".bmp");
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        if (fd < 0) continue;
        {
            TBmpBandWriter writer(fd);
            TBitmap* finished = c.run(filled, other, writer);
            writer.Finish(*finished);
            EXPECT_EQ(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(WriteBmpBytes(*finished).size()));
            close(fd);
            EXPECT_TRUE(FileBytes(path) == WriteBmpBytes(*finished));
        }
    }
}

// A file that takes no bytes: the bands fail quietly, Finish reports it.
TEST_F(BandWriterTest, FileThatRefusesWritesIsAWriteError) {
    const std::string path = Path("ro.bmp");
    close(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    TBitmap b;
    b.Allocate(kWidth, kHeight, pf24bit);
    Fill(b, 0, kHeight, 9);
    TBmpBandWriter writer(fd);
    writer.RowsFinal(b, kHeight);
    EXPECT_EQ(ErrorOf([&] { writer.Finish(b); }), "EWriteError: ｽﾄﾘｰﾑへの書き込みｴﾗｰ");
    close(fd);
}

}  // namespace
