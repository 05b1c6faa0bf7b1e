#pragma once
// Helpers of the decoding tests: decoded pictures in one comparable form (ours from the bitmap,
// djpeg's from its BMP output, parsed here), and small RAII seams.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "jpeg_picture/jpeg.h"
#include "platform/bitmap.h"
#include "platform/byte_order.h"
#include "platform/gdi.h"
#include "platform/limits.h"
#include "tests/limits_scope.h"

namespace dtest {

using jtest::Bytes;

// A decoded picture: rows top-down, unpadded; 3 bytes a pixel blue-green-red, or 1 byte a pixel
// indexing the palette.
struct Picture {
    int width = 0, height = 0, bits = 0;
    std::vector<plat::PALETTEENTRY> palette;
    Bytes pixels;

    const std::uint8_t* Row(int y) const {
        return pixels.data() + static_cast<std::size_t>(y) * width * (bits / 8);
    }
    // Colour of a pixel as red, green, blue.
    jtest::Rgb Color(int x, int y) const {
        const std::uint8_t* p = Row(y);
        if (bits == 24) {
            p += 3 * std::ptrdiff_t{x};
            return {p[2], p[1], p[0]};
        }
        const auto& e = palette.at(p[x]);
        return {e.peRed, e.peGreen, e.peBlue};
    }
};

using plat::Le16;
using plat::Le32;

// Parses an uncompressed 8- or 24-bit BMP (what djpeg -bmp writes).
inline Picture ParseBmp(const Bytes& f) {
    Picture p;
    if (f.size() < 54 || f[0] != 'B' || f[1] != 'M') throw std::runtime_error("not a BMP");
    std::uint32_t offBits = Le32(f, 10), hdr = Le32(f, 14);
    p.width = static_cast<int>(Le32(f, 18));
    auto h = static_cast<std::int32_t>(Le32(f, 22));
    p.bits = Le16(f, 28);
    std::uint32_t used = Le32(f, 46);
    bool topDown = h < 0;
    p.height = topDown ? -h : h;
    if (p.bits == 8) {
        if (used == 0) used = 256;
        for (std::uint32_t i = 0; i < used; ++i) {
            std::size_t at = 14 + hdr + 4 * i;
            p.palette.push_back({f.at(at + 2), f.at(at + 1), f.at(at), 0});
        }
    } else if (p.bits != 24) {
        throw std::runtime_error("unexpected BMP depth");
    }
    std::size_t rowBytes = (static_cast<std::size_t>(p.width) * p.bits / 8 + 3) & ~std::size_t{3};
    std::size_t pixelRow = static_cast<std::size_t>(p.width) * p.bits / 8;
    p.pixels.resize(pixelRow * p.height);
    for (int y = 0; y < p.height; ++y) {
        std::size_t src = offBits + rowBytes * (topDown ? y : p.height - 1 - y);
        if (src + pixelRow > f.size()) throw std::runtime_error("BMP cut short");
        std::memcpy(p.pixels.data() + pixelRow * y, f.data() + src, pixelRow);
    }
    return p;
}

// Our bitmap in the same form, read through its row addresses.
inline Picture FromBitmap(plat::TBitmap& bmp) {
    Picture p;
    p.width = bmp.Width();
    p.height = bmp.Height();
    p.bits = plat::BitsPerPixel(bmp.PixelFormat());
    if (p.bits == 8) {
        unsigned n = plat::GetPaletteEntries(bmp.GetPalette(), 0, 0, nullptr);
        p.palette.resize(n);
        if (n) plat::GetPaletteEntries(bmp.GetPalette(), 0, n, p.palette.data());
    }
    std::size_t pixelRow = static_cast<std::size_t>(p.width) * (p.bits / 8);
    p.pixels.resize(pixelRow * p.height);
    for (int y = 0; y < p.height; ++y)
        std::memcpy(p.pixels.data() + pixelRow * y,
                    static_cast<const plat::TBitmap&>(bmp).ScanLine(y), pixelRow);
    return p;
}

// djpeg's output for the data, with the given options before -bmp.
inline Picture Djpeg(const Bytes& jpeg, std::vector<std::string> options) {
    std::vector<std::string> argv{"djpeg"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("-bmp");
    jtest::ProcessResult r = jtest::RunProcess(argv, jpeg);
    if (r.exitCode != 0) throw std::runtime_error("djpeg failed: " + r.err);
    return ParseBmp(r.out);
}

// Every pixel index lies within the palette.
inline bool IndicesWithinPalette(const Picture& p) {
    for (std::uint8_t v : p.pixels)
        if (v >= p.palette.size()) return false;
    return true;
}

// Same size, depth and colour at every pixel.
inline ::testing::AssertionResult SameColors(const Picture& a, const Picture& b) {
    if (a.width != b.width || a.height != b.height || a.bits != b.bits)
        return ::testing::AssertionFailure()
               << "size/depth " << a.width << "x" << a.height << "x" << a.bits << " vs " << b.width
               << "x" << b.height << "x" << b.bits;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x)
            if (!(a.Color(x, y) == b.Color(x, y)))
                return ::testing::AssertionFailure() << "pixel " << x << "," << y << " differs";
    return ::testing::AssertionSuccess();
}

// Same size, depth, bytes and palette.
inline ::testing::AssertionResult SameBytes(const Picture& a, const Picture& b) {
    if (a.width != b.width || a.height != b.height || a.bits != b.bits)
        return ::testing::AssertionFailure()
               << "size/depth " << a.width << "x" << a.height << "x" << a.bits << " vs " << b.width
               << "x" << b.height << "x" << b.bits;
    if (a.pixels != b.pixels) return ::testing::AssertionFailure() << "pixels differ";
    if (a.palette.size() != b.palette.size())
        return ::testing::AssertionFailure() << "palette sizes differ";
    for (std::size_t i = 0; i < a.palette.size(); ++i)
        if (a.palette[i].peRed != b.palette[i].peRed ||
            a.palette[i].peGreen != b.palette[i].peGreen ||
            a.palette[i].peBlue != b.palette[i].peBlue)
            return ::testing::AssertionFailure() << "palette entry " << i << " differs";
    return ::testing::AssertionSuccess();
}

enum class Mode { Color24, Gray, Color8, Speed8 };
inline const char* ModeName(Mode m) {
    switch (m) {
        case Mode::Color24: return "24-bit colour";
        case Mode::Gray: return "gray";
        case Mode::Color8: return "Depth8";
        case Mode::Speed8: return "Depth8 FavorSpeed";
    }
    return "?";
}
inline void ApplyMode(jpegpic::TJPEGImage& j, Mode m) {
    j.SetGrayscaleMode(m == Mode::Gray);
    j.OutputDepth = (m == Mode::Color8 || m == Mode::Speed8) ? jpegpic::Depth8 : jpegpic::Depth24;
    j.SpeedMode = m == Mode::Speed8 ? jpegpic::FavorSpeed : jpegpic::FavorQuality;
}
inline std::vector<std::string> DjpegOptions(Mode m, int ratio) {
    std::vector<std::string> o;
    if (ratio) o = {"-scale", "1/" + std::to_string(1 << ratio)};
    switch (m) {
        case Mode::Color24: break;
        case Mode::Gray: o.insert(o.end(), {"-grayscale", "-colors", "236"}); break;
        case Mode::Color8: o.insert(o.end(), {"-colors", "236"}); break;
        case Mode::Speed8:
            o.insert(o.end(), {"-dct", "fast", "-onepass", "-dither", "ordered", "-colors", "236"});
            break;
    }
    return o;
}

// Loads the bytes and decodes them under the mode, ratio and staged setting.
inline Picture DecodeOurs(const Bytes& jpeg, Mode m, int ratio = 0, bool staged = false) {
    auto j = jtest::LoadJpeg(jpeg);
    ApplyMode(*j, m);
    j->SetScaleRatio(static_cast<jpegpic::TJPEGScaleRatio>(ratio));
    j->StagedDisplay = staged;
    return FromBitmap(*j->EnsureBitmap());
}

using testsupport::LimitsScope;

// Records the output passes of the decodes made in its lifetime. The passes come through the
// decoder's output-pass seam, which this test binary defines (pass_log.cpp).
struct PassLog {
    struct Pass {
        int scan;
        bool final;
    };
    std::vector<Pass> passes;
    std::function<void(const Pass&)> onPass;
    PassLog();
    ~PassLog();
    PassLog(const PassLog&) = delete;
    PassLog& operator=(const PassLog&) = delete;
    int Staged() const {
        int n = 0;
        for (auto& p : passes) n += !p.final;
        return n;
    }
};

// The number of start-of-scan markers in JPEG data (entropy-coded data never holds FF DA).
inline int CountScans(const Bytes& jpeg) {
    int n = 0;
    for (std::size_t i = 0; i + 1 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) ++n;
    return n;
}

// Offset of the n-th (0-based) marker with the given code, or npos.
inline std::size_t FindMarker(const Bytes& jpeg, std::uint8_t code, int n = 0) {
    for (std::size_t i = 0; i + 1 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == code && n-- == 0) return i;
    return std::string::npos;
}

}  // namespace dtest
