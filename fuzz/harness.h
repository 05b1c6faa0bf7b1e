#pragma once
// What each fuzz target does with one input, kept apart from libFuzzer so that the corpus tests
// can replay the regression inputs through exactly the same paths and compare the outcome.
//
// Every function gives one line: the picture it got ("TBitmap 127x64 pf8bit"), or the error's
// class and message ("EReadError: ｽﾄﾘｰﾑからの読み込みｴﾗｰ"). A line that starts with "FAULT"
// names a broken invariant: the fuzz targets abort on it, the tests fail on it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/bitmap.h"

namespace fuzzharness {

// Lower limits than the program's, so that hostile sizes are refused quickly while fuzzing.
inline constexpr std::uint64_t kFuzzPixelBytes = 1ull << 20;
inline constexpr std::uint64_t kFuzzCodecMemory = 16ull << 20;
// Set to 1, the program's default limits apply instead, so that fuzzing reaches the paths of
// large pictures and the memory and work budgets at their real size (scripts/fuzz-smoke.sh).
inline constexpr const char* kDefaultLimitsVariable = "PICVIEW_FUZZ_DEFAULT_LIMITS";
// The pixel memory of a BMP file one row high: enough for a row past 2^31 bytes (two rows with
// the slack row). Such a block stays untouched but for what the file holds and the ends of the
// row, so it costs address space, not memory (and, being over a gigabyte, it is mapped between
// guard pages rather than given to the sanitizer's allocator: platform/bitmap.cpp).
inline constexpr std::uint64_t kFuzzOneRowBytes = 5ull << 30;

// Starts the platform and jpeg units once and sets the fuzzing limits.
void StartUp();

// The BMP reader through TBitmap::LoadFromStream; every pixel read, the bitmap converted to
// 24 bits (which must keep every colour), drawn, and written and read back (same colours). A
// file one row high may be as wide as its header says (kFuzzOneRowBytes): its rows are read at
// both ends and it is written to a stream that counts the bytes.
std::string RunBmp(const std::uint8_t* Data, std::size_t Size);
// TIcon::LoadFromStream; its image read and drawn, and the icon saved back unchanged.
std::string RunIcon(const std::uint8_t* Data, std::size_t Size);
// Two bytes of settings, then JPEG data: loaded into a TJPEGImage, sizes queried and decoded.
std::string RunJpeg(const std::uint8_t* Data, std::size_t Size);
// A small bitmap built from the input, encoded to JPEG and decoded again.
std::string RunRoundTrip(const std::uint8_t* Data, std::size_t Size);

// Shared pieces, also used by the corpus sweep.
const char* FormatName(plat::TPixelFormat Format);
std::string DescribeBitmap(const plat::TBitmap& Bitmap);
// Colours of every pixel (of a 24-bit copy), folded into one number, row by row from the top.
std::uint64_t ColourHash(const plat::TBitmap& Bitmap);
// A "FAULT" line when PixelRGB of Original disagrees with Copy24 at sampled pixels, else empty.
std::string CompareSampledPixels(const plat::TBitmap& Original, const plat::TBitmap& Copy24);
// Reads every byte of every row (of a row past a megabyte, its first and last 4 KiB); a "FAULT"
// line when an 8-bit pixel indexes past its palette (only when CheckIndices), else empty.
std::string TouchRows(const plat::TBitmap& Bitmap, bool CheckIndices);

}  // namespace fuzzharness
