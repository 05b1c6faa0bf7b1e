// Icon (.ico) and cursor (.cur) files: the largest entry, stored as a device-independent bitmap
// (composed with its AND mask, or its own alpha) or as PNG data, as a 32-bit image.
#include "platform/icon.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>
#include <utility>

#include "platform/byte_order.h"
#include "platform/dib.h"
#include "platform/exceptions.h"
#include "platform/limits.h"
#include "platform/memory_budget.h"
#include "platform/pixel_access.h"
#include "platform/png_file.h"

namespace plat {
namespace {

constexpr const char* SChangeIconSize = "ｱｲｺﾝのｻｲｽﾞは変更できません";
constexpr const char* SIconToClipboard = "ｸﾘｯﾌﾟﾎﾞｰﾄﾞはｱｲｺﾝをｻﾎﾟｰﾄしていません";
// Entries larger than this are not icons a person draws; they are skipped before any allocation.
constexpr int kMaxEntrySide = 1024;
// Entries decoded before the file is refused: the chosen one and a few fallbacks, so that a
// directory of thousands of entries naming the same broken image costs a few decodes, not
// thousands.
constexpr std::size_t kMaxEntriesTried = 3;

// The file's bytes with their share of the memory budget, held as long as the icon keeps them.
struct ChargedBytes {
    TMemoryCharge Charge;
    std::vector<std::uint8_t> Bytes;
    explicit ChargedBytes(std::int64_t Size)
        : Charge(static_cast<std::uint64_t>(Size)), Bytes(static_cast<std::size_t>(Size)) {}
};

// A read-only stream over bytes owned elsewhere, so that an entry is read where it lies.
class TByteView : public TStream {
public:
    TByteView(const std::uint8_t* Data, std::int64_t Size) : data_(Data), size_(Size) {}
    std::int64_t Read(void* Buffer, std::int64_t Count) override {
        const std::int64_t n =
            std::clamp<std::int64_t>(size_ - pos_, 0, std::max<std::int64_t>(Count, 0));
        if (n > 0) std::memcpy(Buffer, data_ + pos_, static_cast<std::size_t>(n));
        pos_ += n;
        return n;
    }
    std::int64_t Write(const void*, std::int64_t) override { return 0; }
    std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override {
        const std::int64_t from = Origin == TSeekOrigin::soBeginning ? 0
                                  : Origin == TSeekOrigin::soCurrent ? pos_
                                                                     : size_;
        pos_ = std::clamp<std::int64_t>(from + Offset, 0, size_);
        return pos_;
    }
    std::int64_t GetSize() override { return size_; }

private:
    const std::uint8_t* data_;
    std::int64_t size_;
    std::int64_t pos_ = 0;
};

struct Candidate {
    std::int64_t Offset, Size;
    bool Png;        // PNG data; else a DIB
    dib::Info Info;  // a PNG's size and bits per pixel are in Width, Height and Bits
};

// Largest first; at the same size the deeper entry; else the earlier in the directory.
bool TriedBefore(const Candidate& A, const Candidate& C) {
    const std::int64_t sa = std::int64_t{A.Info.Width} * A.Info.Height,
                       sc = std::int64_t{C.Info.Width} * C.Info.Height;
    return sa != sc ? sa > sc : A.Info.Bits > C.Info.Bits;
}

// Decodes one DIB entry into a 32-bit image with straight alpha: blue, green, red, alpha bytes.
// Gives the rows missing: those of the image the data does not reach, else those of the mask
// when the mask decides.
std::int64_t ComposeDib(const std::vector<std::uint8_t>& Bytes, const Candidate& C, TBitmap& Out) {
    TByteView view(Bytes.data() + C.Offset, C.Size);
    const dib::Info& info = C.Info;
    TBitmap xorImage;
    const std::int64_t xorRows = dib::ReadPixels(&view, info, info.TableEnd, C.Size, xorImage);

    const int w = info.Width, h = info.Height;
    const std::int64_t maskRow = dib::RowLength(w, 1);
    const std::int64_t maskPos = info.TableEnd + dib::RowLength(w, info.Bits) * h;
    // A mask the entry does not hold (cut short) leaves those pixels opaque.
    std::vector<std::uint8_t> mask(static_cast<std::size_t>(maskRow * h), 0);
    std::int64_t maskRows = 0;
    if (maskPos < C.Size) {
        const std::int64_t n = std::min<std::int64_t>(C.Size - maskPos, maskRow * h);
        std::memcpy(mask.data(), Bytes.data() + C.Offset + maskPos, static_cast<std::size_t>(n));
        maskRows = n / maskRow;
    }

    // The entry's own alpha counts only when some pixel uses it; otherwise the mask decides.
    std::vector<std::uint8_t> alpha;
    if (info.Bits == 32 && info.Compression == dib::BI_RGB) {
        const TBitmap& raw = xorImage;
        bool any = false;
        alpha.resize(static_cast<std::size_t>(w) * h);
        for (int y = 0; y < h; ++y) {
            const std::uint8_t* row = raw.ScanLine(y);
            for (std::ptrdiff_t x = 0; x < w; ++x)
                any |= (alpha[static_cast<std::size_t>(y) * w + x] = row[4 * x + 3]) != 0;
        }
        if (!any) alpha.clear();
    }
    xorImage.SetPixelFormat(pf24bit);
    const TBitmap& src = xorImage;

    Out.Allocate(w, h, pf32bit, false);
    Out.SetBitFields({0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0xFF000000u});
    for (int y = 0; y < h; ++y) {
        std::uint8_t* dst = Out.ScanLine(y);
        const std::uint8_t* bgr = src.ScanLine(y);
        // Mask rows are stored bottom row first, like the XOR image.
        const std::uint8_t* maskLine = mask.data() + static_cast<std::int64_t>(h - 1 - y) * maskRow;
        for (std::ptrdiff_t x = 0; x < w; ++x) {
            std::memcpy(dst + 4 * x, bgr + 3 * x, 3);
            const bool transparent = pixels::IndexAt(maskLine, x, 1) != 0;
            dst[4 * x + 3] = !alpha.empty() ? alpha[static_cast<std::size_t>(y) * w + x]
                             : transparent  ? 0
                                            : 255;
        }
    }
    if (xorRows < h) return h - xorRows;
    return alpha.empty() ? h - maskRows : 0;
}

// Decodes one entry, DIB or PNG, into a 32-bit image with straight alpha; gives the rows missing.
std::int64_t ComposeEntry(const std::vector<std::uint8_t>& Bytes, const Candidate& C,
                          TBitmap& Out) {
    if (!C.Png) return ComposeDib(Bytes, C, Out);
    const std::int64_t rows = png::Decode(Bytes.data() + C.Offset, static_cast<std::size_t>(C.Size),
                                          Out, msg::SInvalidIcon);
    return Out.Height() - rows;
}

}  // namespace

void TIcon::Assign(TPersistent* Source) {
    if (auto* other = dynamic_cast<TIcon*>(Source)) {
        if (other != this) {
            bytes_ = other->bytes_;
            image_.Assign(&other->image_);
            largerEntryUnreadable_ = other->largerEntryUnreadable_;
            missingRows_ = other->missingRows_;
            Changed(this);
        }
        return;
    }
    TGraphic::Assign(Source);
}

void TIcon::Draw(TCanvas* ACanvas, const TRect& Rect) {
    if (!GetEmpty()) ACanvas->DrawBitmap(Rect, image_);
}

bool TIcon::GetEmpty() { return image_.Width() == 0 || image_.Height() == 0; }
int TIcon::GetHeight() { return image_.Height(); }
int TIcon::GetWidth() { return image_.Width(); }

void TIcon::SetHeight(int Value) {
    if (Value != image_.Height()) throw EInvalidGraphicOperation(SChangeIconSize);
}

void TIcon::SetWidth(int Value) {
    if (Value != image_.Width()) throw EInvalidGraphicOperation(SChangeIconSize);
}

void TIcon::LoadFromStream(TStream* Stream) {
    const std::int64_t size = Stream->GetSize() - Stream->GetPosition();
    if (size < 6) throw EInvalidGraphic(msg::SInvalidIcon);
    // The whole file is kept (it is what saving writes), so it counts against the pixel memory.
    CheckPixelMemory(static_cast<std::uint64_t>(size));
    auto held = std::make_shared<ChargedBytes>(size);
    std::shared_ptr<std::vector<std::uint8_t>> bytes(held, &held->Bytes);
    Stream->ReadBuffer(bytes->data(), size);
    const std::vector<std::uint8_t>& b = *bytes;

    const std::uint16_t type = Le16(b.data() + 2);
    const std::int64_t count = Le16(b.data() + 4);
    if (Le16(b.data()) != 0 || (type != 1 && type != 2) || count == 0 || 6 + 16 * count > size)
        throw EInvalidGraphic(msg::SInvalidIcon);

    std::vector<Candidate> candidates;
    // The largest picture the directory names among the entries that could not be read (its
    // width times height; 0 in a directory byte means 256).
    std::int64_t largestUnreadable = 0;
    const auto unreadable = [&](const std::uint8_t* Entry) {
        const std::int64_t w = Entry[0] ? Entry[0] : 256, h = Entry[1] ? Entry[1] : 256;
        largestUnreadable = std::max(largestUnreadable, w * h);
    };
    // Entries naming the same bytes as an earlier one are read once: they would decode the same.
    std::set<std::pair<std::int64_t, std::int64_t>> places;
    for (std::int64_t k = 0; k < count; ++k) {
        const std::uint8_t* e = b.data() + 6 + 16 * k;
        const std::int64_t offset = Le32(e + 12);
        // An entry that the file's end cuts short is read as far as it goes, as a cut BMP is.
        const std::int64_t bytesInRes =
            offset < size ? std::min<std::int64_t>(Le32(e + 8), size - offset) : 0;
        if (bytesInRes < 4) {
            unreadable(e);
            continue;
        }
        if (!places.emplace(offset, bytesInRes).second) continue;
        const std::uint8_t* data = b.data() + offset;
        std::optional<Candidate> c;
        if (png::IsPng(data, static_cast<std::size_t>(bytesInRes))) {
            if (const auto header = png::ReadHeader(data, static_cast<std::size_t>(bytesInRes))) {
                dib::Info info;
                info.Width = header->Width;
                info.Height = header->Height;
                info.Bits = header->Bits;
                c = Candidate{offset, bytesInRes, true, std::move(info)};
            }
        } else {
            TByteView view(data, bytesInRes);
            try {
                c = Candidate{offset, bytesInRes, false,
                              dib::ReadInfo(&view, bytesInRes, -1, true, msg::SInvalidIcon)};
            } catch (const EInvalidGraphic&) {
            } catch (const EReadError&) {}
        }
        if (!c || c->Info.Width > kMaxEntrySide || c->Info.Height > kMaxEntrySide) {
            unreadable(e);
            continue;
        }
        // Only the entries that will be tried are kept, in the order they will be tried.
        candidates.insert(std::upper_bound(candidates.begin(), candidates.end(), *c, TriedBefore),
                          std::move(*c));
        if (candidates.size() > kMaxEntriesTried) candidates.pop_back();
    }
    for (const Candidate& c : candidates) {
        TBitmap composed;
        std::int64_t missing = 0;
        try {
            missing = ComposeEntry(b, c, composed);
        } catch (const EInvalidGraphic&) {
            largestUnreadable =
                std::max(largestUnreadable, std::int64_t{c.Info.Width} * c.Info.Height);
            continue;
        }
        bytes_ = std::move(bytes);
        image_.Assign(&composed);
        largerEntryUnreadable_ =
            largestUnreadable > std::int64_t{composed.Width()} * composed.Height();
        missingRows_ = missing;
        Changed(this);
        return;
    }
    throw EInvalidGraphic(msg::SInvalidIcon);
}

void TIcon::SaveToStream(TStream* Stream) {
    if (bytes_ && !bytes_->empty())
        Stream->WriteBuffer(bytes_->data(), static_cast<std::int64_t>(bytes_->size()));
}

void TIcon::LoadFromClipboardFormat(std::uint16_t, THandle, HPALETTE) {
    throw EInvalidGraphic(SIconToClipboard);
}

void TIcon::SaveToClipboardFormat(std::uint16_t&, THandle&, HPALETTE&) {
    throw EInvalidGraphic(SIconToClipboard);
}

}  // namespace plat
