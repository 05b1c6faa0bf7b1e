#pragma once
// Opening one file the way the program would, and the one-line outcome that the corpus table and
// the hostile-file tests compare.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/sanitizers.h"
#include "tests/test_inputs.h"

namespace corpus {

// Whether this build runs under AddressSanitizer (which aborts on an allocation it cannot make,
// and runs several times slower).
inline constexpr bool kSanitizedBuild = testsupport::kAddressSanitizer;

using Bytes = std::vector<std::uint8_t>;

// BMP and icon files (by extension, any case) go through the picture container: "TBitmap 127x64
// pf8bit #<colour hash>" or "TIcon 32x32 pf32bit #<hash>". Everything else is loaded into a
// TJPEGImage and decoded at 1:1 in colour, at 1:8 and in gray: "1:1 227x149 pf24bit | 1:8 ... |
// gray ...", or "load <error>" when the header cannot be read. Errors read "<class>: <message>",
// with Root (when given) shown as "<testdata>" in messages that name files.
std::string OpenAsTheProgramWould(const std::string& Path, const std::string& Root = "");

// The JPEG part alone, on bytes.
std::string DecodeJpegBytes(const Bytes& Data);

// Lower-cased extension without the dot ("" when there is none).
std::string ExtensionOf(const std::string& Path);

Bytes ReadFile(const std::string& Path);

// Runs Work in a child process: its outcome line, wall time and the peak resident memory it
// added over a child that does nothing (so each measurement starts from the same memory).
struct Measured {
    std::string Outcome;
    double Milliseconds = 0;
    long PeakKilobytes = 0;
};
Measured MeasureInChild(const std::function<std::string()>& Work);

}  // namespace corpus
