/*
 * Turns the opening of a file into one line of text, so that outcomes can be compared as strings.
 * Bitmaps and icons go through the picture container and other extensions through the JPEG
 * decoder, whose three views share one image object; platform exceptions become part of the line.
 * For measurements, a forked child does the work and sends its time and outcome through a pipe,
 * while the parent takes the peak memory from the child's resource usage.
 */
#include "corpus_support.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fuzz/harness.h"
#include "jpeg_picture/jpeg.h"
#include "platform/bitmap.h"
#include "platform/exceptions.h"
#include "platform/icon.h"
#include "platform/picture.h"

namespace corpus {
namespace {

std::string Describe(const plat::Exception& E, const std::string& Root) {
    std::string m = E.Message();
    // An empty Root would match at position 0 every time, and the loop would not end.
    if (!Root.empty())
        for (std::size_t at; (at = m.find(Root)) != std::string::npos;)
            m.replace(at, Root.size(), "<testdata>");
    return E.ClassName() + ": " + m;
}

std::string Hex(std::uint64_t V) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(V));
    return buf;
}

// Size, format and, when a 24-bit copy fits in memory comfortably, the colours.
std::string Picture(const plat::TBitmap& B) {
    std::string s = fuzzharness::DescribeBitmap(B);
    if (!B.Width() || !B.Height()) return s;
    // The product is taken in 64 bits so that it cannot wrap as an int. The bound is 16777216
    // pixels: 4096x4096 still gets a hash, 4097x4096 does not.
    if (std::uint64_t(B.Width()) * std::uint64_t(B.Height()) <= (std::uint64_t{16} << 20))
        s += " #" + Hex(fuzzharness::ColourHash(B));
    return s;
}

// Catches per view, so a view that fails leaves its error in the line and the next one still runs.
std::string Decode(jpegpic::TJPEGImage& J, const std::string& Root) {
    try {
        const std::shared_ptr<plat::TBitmap> b = J.EnsureBitmap();
        if (std::string f = fuzzharness::TouchRows(*b, true); !f.empty()) return f;
        return fuzzharness::DescribeBitmap(*b);
    } catch (const plat::Exception& e) {
        return Describe(e, Root);
    }
}

// Loads through Load, then decodes as the viewer's three views would.
template <class LoadFn>
std::string DecodeViews(LoadFn&& Load, const std::string& Root) {
    jpegpic::TJPEGImage j;
    try {
        Load(j);
    } catch (const plat::Exception& e) {
        return "load " + Describe(e, Root);
    }
    std::string s = "1:1 " + Decode(j, Root);
    j.SetScaleRatio(jpegpic::Ratio1to8);
    s += " | 1:8 " + Decode(j, Root);
    // Back to full size first, or the gray view would be decoded at 1:8.
    j.SetScaleRatio(jpegpic::Ratio1to1);
    j.SetGrayscaleMode(true);
    s += " | gray " + Decode(j, Root);
    return s;
}

}  // namespace

std::string ExtensionOf(const std::string& Path) {
    std::string ext = plat::ExtractFileExt(Path);
    if (!ext.empty()) ext.erase(0, 1);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return ext;
}

std::string OpenAsTheProgramWould(const std::string& Path, const std::string& Root) {
    const std::string ext = ExtensionOf(Path);
    if (ext == "bmp" || ext == "ico") {
        plat::TPicture picture;
        try {
            picture.LoadFromFile(Path);
        } catch (const plat::Exception& e) {
            return Describe(e, Root);
        }
        plat::TGraphic* g = picture.Graphic();
        if (auto* b = dynamic_cast<plat::TBitmap*>(g)) {
            if (std::string f = fuzzharness::TouchRows(*b, false); !f.empty()) return f;
            return "TBitmap " + Picture(*b);
        }
        if (auto* i = dynamic_cast<plat::TIcon*>(g)) {
            if (std::string f = fuzzharness::TouchRows(i->Image(), false); !f.empty()) return f;
            return "TIcon " + (i->GetEmpty() ? std::string("empty") : Picture(i->Image()));
        }
        return g ? g->ClassName() : "no graphic";
    }
    return DecodeViews([&](jpegpic::TJPEGImage& j) { j.LoadFromFile(Path); }, Root);
}

std::string DecodeJpegBytes(const Bytes& Data) {
    return DecodeViews(
        [&](jpegpic::TJPEGImage& j) {
            plat::TMemoryStream s;
            s.WriteBuffer(Data.data(), static_cast<std::int64_t>(Data.size()));
            // Writing leaves the position at the end, and the load reads from the current
            // position.
            s.SetPosition(0);
            j.LoadFromStream(&s);
        },
        "");
}

Bytes ReadFile(const std::string& Path) {
    std::ifstream f(Path, std::ios::binary);
    // A file that cannot be opened gives an empty vector.
    return Bytes((std::istreambuf_iterator<char>(f)), {});
}

namespace {

// One child: runs Work, writes its outcome and wall time to the pipe; the parent adds the peak.
Measured RunChild(const std::function<std::string()>& Work) {
    int fds[2];
    if (pipe(fds) != 0) return {"pipe failed"};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const auto t0 = std::chrono::steady_clock::now();
        const std::string outcome = Work();
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count();
        const std::string msg = std::to_string(ms) + "\n" + outcome;
        [[maybe_unused]] ssize_t n = write(fds[1], msg.data(), msg.size());
        close(fds[1]);
        // Skips the exit handlers and stdio flushing that the child inherited from the parent.
        _exit(0);
    }
    // While the parent held a write end too, its read would never see the end of the data.
    close(fds[1]);
    std::string text;
    char buf[4096];
    // Drained before waiting: a child whose outcome outgrew the pipe's buffer would block in
    // write, and a parent already waiting would hang with it.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, std::size_t(n));
    close(fds[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    Measured m;
    const std::size_t nl = text.find('\n');
    // Death by a signal, a non-zero exit or a missing time line all count as failure; time and
    // peak then stay 0.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || nl == std::string::npos) {
        m.Outcome = "child failed, status " + std::to_string(status);
        return m;
    }
    m.Milliseconds = std::stod(text.substr(0, nl));
    m.Outcome = text.substr(nl + 1);
    m.PeakKilobytes = usage.ru_maxrss;
    return m;
}

}  // namespace

Measured MeasureInChild(const std::function<std::string()>& Work) {
    std::fflush(nullptr);  // nothing buffered is written twice
    // A forked child starts with the parent's memory, so an idle child's peak is subtracted: 30000
    // KB against 12000 KB gives 18000. The difference can come out slightly negative, hence the
    // clamp to 0.
    const long baseline = RunChild([] { return std::string(); }).PeakKilobytes;
    Measured m = RunChild(Work);
    m.PeakKilobytes = std::max(0L, m.PeakKilobytes - baseline);
    return m;
}

}  // namespace corpus
