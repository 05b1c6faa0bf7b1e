#pragma once
// The rows of a decode's final pass as they come, for a writer that saves them while later rows
// decode.
#include <functional>

namespace plat {
class TBitmap;
}

namespace jpegpic {

// Told on the decoding thread, after each codec call of a decode's final pass, that the top Rows
// rows of Bitmap now hold the pixels they will keep. What it throws fails the decode.
using FinalRowsObserver = std::function<void(const plat::TBitmap& Bitmap, int Rows)>;

// Sets the observer of the decodes that run on this thread while it lives (one per thread, so
// that conversions on other threads are not told); the one it replaces comes back after it.
class ScopedFinalRowsObserver {
public:
    explicit ScopedFinalRowsObserver(FinalRowsObserver Observer);
    ~ScopedFinalRowsObserver();
    ScopedFinalRowsObserver(const ScopedFinalRowsObserver&) = delete;
    ScopedFinalRowsObserver& operator=(const ScopedFinalRowsObserver&) = delete;

private:
    FinalRowsObserver observer_;
    const FinalRowsObserver* previous_;
};

}  // namespace jpegpic
