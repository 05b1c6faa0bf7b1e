#pragma once
// A seam for tests: tells whoever asks about each output pass that a decode starts, so that
// staged decoding can be checked pass by pass. Nothing in the program sets it.
#include <functional>

namespace jpegpic {

// scan: the input scan the pass shows (the codec's input_scan_number); final: the last pass of
// the decode, made with the options that the settings chose.
using OutputPassObserver = std::function<void(int scan, bool final)>;
// An empty function removes the observer.
void SetOutputPassObserver(OutputPassObserver Observer);

}  // namespace jpegpic
