#pragma once
// Writing a bitmap's BMP file while the bitmap is still being filled: rows that are final go to
// their place in the bottom-up file from a thread of its own, so that the file's writing hides
// behind the decode that fills the later rows.
#include <atomic>
#include <cstdint>
#include <thread>

namespace plat {

class TBitmap;

class TBmpBandWriter {
public:
    // Handle: a regular file opened for writing, empty, which the writer fills by pwrite(); it
    // stays open and owned by the caller.
    explicit TBmpBandWriter(int Handle);
    ~TBmpBandWriter();  // stops the thread (after the band it is writing) and waits for it
    TBmpBandWriter(const TBmpBandWriter&) = delete;
    TBmpBandWriter& operator=(const TBmpBandWriter&) = delete;

    // On the filling thread: the top Rows rows of Bitmap now hold their final pixels. The first
    // call fixes the bitmap; only a bottom-up 8- or 24-bit one with rows one row length apart is
    // written early (others wait for Finish). Never throws.
    void RowsFinal(const TBitmap& Bitmap, int Rows) noexcept;

    // Stops the thread and writes Bitmap's BMP form (WriteBMP) into the file, leaving out the
    // rows the thread has already written from the same bytes, so that the file always ends
    // exactly as WriteBMP alone would make it. Its position is then the file's end. EWriteError
    // when the file takes fewer bytes.
    void Finish(const TBitmap& Bitmap);

    // Rows the thread has written (for tests).
    int RowsWritten() const { return written_.load(std::memory_order_acquire); }

private:
    void Run() noexcept;
    void Stop() noexcept;

    int handle_;
    const TBitmap* bitmap_ = nullptr;
    bool enabled_ = false;
    const std::uint8_t* top_ = nullptr;  // row 0, the highest address
    std::int64_t rowLen_ = 0;
    int height_ = 0;
    std::int64_t dataOffset_ = 0;
    int bandRows_ = 1;
    int notified_ = 0;
    // Final rows times two, plus one once the thread is to stop: one word to wait on.
    std::atomic<std::int64_t> state_{0};
    std::atomic<int> written_{0};  // rows from the top that are in the file
    std::thread thread_;
};

}  // namespace plat
