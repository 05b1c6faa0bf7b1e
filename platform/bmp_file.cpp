// BMP files: reading every header form, depth and compression with every number checked before
// use; writing the uncompressed bottom-up layout.
#include "platform/bmp_file.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "platform/byte_order.h"
#include "platform/dib.h"
#include "platform/exceptions.h"
#include "platform/limits.h"

namespace plat {
namespace dib {
namespace {

[[noreturn]] void Invalid(const char* Message) { throw EInvalidGraphic(Message); }

// Bytes between the stream's position and End must hold Count bytes, else the file ends inside
// the headers or the colour table.
void ReadExact(TStream* Stream, std::int64_t End, void* Buffer, std::int64_t Count) {
    if (Count > End - Stream->GetPosition()) throw EReadError(msg::SReadError);
    Stream->ReadBuffer(Buffer, Count);
}

// Reads up to Count bytes; gives how many arrived (short at the end of the data).
std::int64_t ReadUpTo(TStream* Stream, void* Buffer, std::int64_t Count) {
    auto* p = static_cast<std::uint8_t*>(Buffer);
    std::int64_t done = 0;
    while (done < Count) {
        const std::int64_t n = Stream->Read(p + done, Count - done);
        if (n <= 0) break;
        done += n;
    }
    return done;
}

bool IsHeaderSize(std::uint32_t Size) {
    switch (Size) {
        case 12:
        case 16:
        case 40:
        case 52:
        case 56:
        case 64:
        case 108:
        case 124: return true;
        default: return false;
    }
}

// A channel mask must be one run of set bits inside the pixel.
bool IsChannelMask(std::uint32_t Mask, int Bits) {
    if (Mask == 0) return false;
    if (Bits == 16 && Mask > 0xFFFFu) return false;
    const std::uint32_t run = Mask >> std::countr_zero(Mask);
    return (run & (run + 1)) == 0;
}

TPixelFormat FormatOf(int Bits) {
    switch (Bits) {
        case 1: return pf1bit;
        case 4: return pf4bit;
        case 8: return pf8bit;
        case 16: return pf16bit;
        case 24: return pf24bit;
        default: return pf32bit;
    }
}

// Walks run-length data from file row 0 (the bottom row), giving each pixel that lands in the
// image to Put(X, FileRow, Index), and gives the rows the data reaches: all of them once it ends
// the picture (its end code, or a move past the last row), else the rows it finished.
// Runs and moves that pass the row's end are clipped there, as the common readers do: writers
// that encode a row's padding as pixels (ImageMagick, GraphicsMagick) make them at every width
// that is not a multiple of 4.
template <class PutPixel>
std::int64_t WalkRle(const std::uint8_t* Data, std::size_t Size, bool Four, std::int64_t Width,
                     std::int64_t Height, PutPixel&& Put) {
    std::int64_t x = 0, r = 0;
    std::size_t i = 0;
    while (i + 1 < Size && r < Height) {
        const std::uint8_t count = Data[i], value = Data[i + 1];
        i += 2;
        if (count > 0) {
            const std::int64_t n = std::min<std::int64_t>(count, Width - x);
            for (std::int64_t k = 0; k < n; ++k)
                Put(x + k, r,
                    Four ? static_cast<std::uint8_t>((k & 1) ? value & 0x0F : value >> 4) : value);
            x += n;
        } else if (value == 0) {  // end of line
            x = 0;
            ++r;
        } else if (value == 1) {  // end of bitmap
            return Height;
        } else if (value == 2) {  // delta
            if (i + 1 >= Size) break;
            x = std::min<std::int64_t>(x + Data[i], Width);
            r += Data[i + 1];
            i += 2;
        } else {  // absolute run of `value` pixels, padded to a 16-bit boundary
            const std::size_t bytes = Four ? (value + 1u) / 2u : value;
            if (Size - i < bytes) break;  // cut short: what was not reached stays 0
            const std::int64_t n = std::min<std::int64_t>(value, Width - x);
            for (std::int64_t k = 0; k < n; ++k) {
                const std::uint8_t b = Data[i + static_cast<std::size_t>(Four ? k / 2 : k)];
                Put(x + k, r, Four ? static_cast<std::uint8_t>((k & 1) ? b & 0x0F : b >> 4) : b);
            }
            x += n;
            i += (bytes + 1) & ~std::size_t{1};
        }
    }
    return r >= Height ? Height : r + (x >= Width ? 1 : 0);
}

// Run-length decoding into the rows of Out, which start zeroed; gives the rows reached.
std::int64_t DecodeRle(const std::vector<std::uint8_t>& Data, const Info& I, TBitmap& Out) {
    const bool four = I.Compression == BI_RLE4;
    const std::int64_t h = I.Height;
    std::uint8_t* row = nullptr;  // file row rowOf, looked up when a pixel first lands in it
    std::int64_t rowOf = -1;
    return WalkRle(
        Data.data(), Data.size(), four, I.Width, h,
        [&](std::int64_t X, std::int64_t R, std::uint8_t Index) {
            if (rowOf != R) {
                row = Out.ScanLine(static_cast<int>(h - 1 - R));
                rowOf = R;
            }
            if (!four) {
                row[X] = Index;
            } else if (X & 1) {
                row[X >> 1] = static_cast<std::uint8_t>((row[X >> 1] & 0xF0) | (Index & 0x0F));
            } else {
                row[X >> 1] = static_cast<std::uint8_t>((row[X >> 1] & 0x0F) | (Index << 4));
            }
        });
}

// The run-length data of a picture, from the stream's position: no encoder needs more than two
// bytes a pixel of the padded row (ImageMagick writes a run of one for each pixel of noisy rows,
// padding included) and an end-of-line a row, so what lies past that is never reached before the
// picture is complete and is not read.
std::vector<std::uint8_t> ReadRleData(TStream* Stream, std::int64_t Width, std::int64_t Height,
                                      bool Four, std::int64_t Avail) {
    const std::int64_t padded = RowLength(Width, Four ? 4 : 8) * (Four ? 2 : 1);
    // In floating point first: the product of two 31-bit sizes may pass 2^63.
    const double most = 2.0 * static_cast<double>(padded) * static_cast<double>(Height) +
                        2.0 * static_cast<double>(Height) + 2;
    const std::int64_t take =
        most < static_cast<double>(Avail) ? static_cast<std::int64_t>(most) : Avail;
    std::vector<std::uint8_t> data(static_cast<std::size_t>(std::max<std::int64_t>(take, 0)));
    data.resize(static_cast<std::size_t>(ReadUpTo(Stream, data.data(), std::int64_t(data.size()))));
    return data;
}

}  // namespace

namespace {

// Reads an info header in the order of the file, one step per part: its size (which names the
// form), the fields of that form, their validation, the channel masks and the colour table.
class InfoReader {
public:
    InfoReader(TStream* Stream, std::int64_t End, const char* Message)
        : stream_(Stream), end_(End), message_(Message) {}

    Info Read(std::int64_t PixelHint, bool DoubledHeight) {
        ReadHeaderSize();
        ReadFields();
        Validate(DoubledHeight);
        ReadMasks();
        ReadColourTable(PixelHint);
        return std::move(info_);
    }

private:
    // The first four bytes: one of the known header sizes.
    void ReadHeaderSize() {
        ReadExact(stream_, end_, h_, 4);
        size_ = Le32(h_);
        if (!IsHeaderSize(size_)) Invalid(message_);
    }

    // The rest of the header, decoded by its form.
    void ReadFields() {
        ReadExact(stream_, end_, h_ + 4, size_ - 4);
        if (size_ == 12) {  // OS/2 1.x: 16-bit unsigned sizes
            width_ = Le16(h_ + 4);
            height_ = Le16(h_ + 6);
            planes_ = Le16(h_ + 8);
            info_.Bits = Le16(h_ + 10);
            return;
        }
        width_ = static_cast<std::int32_t>(Le32(h_ + 4));
        height_ = static_cast<std::int32_t>(Le32(h_ + 8));
        planes_ = Le16(h_ + 12);
        info_.Bits = Le16(h_ + 14);
        if (size_ >= 40) {
            info_.Compression = Le32(h_ + 16);
            colorsUsed_ = Le32(h_ + 32);
        }
    }

    // Sizes, row order, depth and compression, and which of them go together.
    void Validate(bool DoubledHeight) {
        if (planes_ != 1) Invalid(message_);
        if (width_ <= 0 || height_ == 0 || height_ == INT32_MIN) Invalid(message_);
        if (DoubledHeight) {
            if (height_ < 2) Invalid(message_);
            height_ /= 2;
        }
        info_.TopDown = height_ < 0;
        info_.Width = static_cast<int>(width_);
        info_.Height = static_cast<int>(height_ < 0 ? -height_ : height_);

        switch (info_.Bits) {
            case 1:
            case 4:
            case 8:
            case 16:
            case 24:
            case 32: break;
            default: Invalid(message_);
        }
        // OS/2 2.x gives 3 and 4 other meanings (Huffman 1D, RLE24), neither of which is supported.
        if (size_ == 64 && info_.Compression > BI_RLE4) Invalid(message_);
        switch (info_.Compression) {
            case BI_RGB: break;
            case BI_RLE8:
                if (info_.Bits != 8 || info_.TopDown) Invalid(message_);
                break;
            case BI_RLE4:
                if (info_.Bits != 4 || info_.TopDown) Invalid(message_);
                break;
            case BI_BITFIELDS:
            case BI_ALPHABITFIELDS:
                if (info_.Bits != 16 && info_.Bits != 32) Invalid(message_);
                break;
            default: Invalid(message_);
        }
    }

    // 16 and 32 bits: the default masks, or the stored ones (after a 40-byte header, inside a
    // larger one), each a run of bits inside the pixel and none overlapping another.
    void ReadMasks() {
        if (info_.Bits != 16 && info_.Bits != 32) return;
        if (info_.Compression == BI_RGB) {
            info_.Masks = DefaultBitFields(FormatOf(info_.Bits));
            info_.Masks.Alpha = 0;
            return;
        }
        std::uint8_t m[16] = {};
        if (size_ == 40) {  // after the header
            ReadExact(stream_, end_, m, info_.Compression == BI_ALPHABITFIELDS ? 16 : 12);
        } else if (size_ >= 52) {  // inside it
            std::memcpy(m, h_ + 40, 12);
        } else {
            Invalid(message_);
        }
        info_.Masks = {Le32(m), Le32(m + 4), Le32(m + 8), 0};
        const TBitFields& f = info_.Masks;
        const int bits = info_.Bits;
        if (!IsChannelMask(f.Red, bits) || !IsChannelMask(f.Green, bits) ||
            !IsChannelMask(f.Blue, bits) || (f.Red & f.Green) || (f.Red & f.Blue) ||
            (f.Green & f.Blue))
            Invalid(message_);
    }

    // The colour table: as many entries as the header says, or as the depth implies (cut at the
    // pixel offset); read for indexed depths, skipped beside true colour.
    void ReadColourTable(std::int64_t PixelHint) {
        const std::int64_t entry = size_ == 12 ? 3 : 4;
        const std::int64_t tableStart = stream_->GetPosition();
        std::int64_t count = size_ == 12 ? 0 : colorsUsed_;
        const bool implied = count == 0;
        if (implied && info_.Bits <= 8) count = std::int64_t{1} << info_.Bits;
        if (info_.Bits <= 8 && count > 256) Invalid(message_);
        // Some writers store a shorter table than the depth implies and say so only by the offset.
        if (implied && PixelHint >= tableStart && PixelHint < tableStart + count * entry)
            count = (PixelHint - tableStart) / entry;
        if (count * entry > end_ - tableStart) throw EReadError(msg::SReadError);
        if (info_.Bits > 8) {  // a table beside true colour carries nothing for display
            info_.TableEnd = tableStart + count * entry;
            return;
        }
        std::vector<std::uint8_t> raw(static_cast<std::size_t>(count * entry));
        ReadExact(stream_, end_, raw.data(), count * entry);
        info_.Table.resize(static_cast<std::size_t>(count));
        for (std::int64_t k = 0; k < count; ++k) {
            const std::uint8_t* e = raw.data() + k * entry;
            info_.Table[static_cast<std::size_t>(k)] = {e[2], e[1], e[0], 0};
        }
        info_.TableEnd = stream_->GetPosition();
    }

    TStream* stream_;
    std::int64_t end_;
    const char* message_;
    std::uint8_t h_[124] = {};
    std::uint32_t size_ = 0;
    std::int64_t width_ = 0, height_ = 0;
    int planes_ = 0;
    std::uint32_t colorsUsed_ = 0;
    Info info_;
};

}  // namespace

Info ReadInfo(TStream* Stream, std::int64_t End, std::int64_t PixelHint, bool DoubledHeight,
              const char* Message) {
    return InfoReader(Stream, End, Message).Read(PixelHint, DoubledHeight);
}

std::int64_t ReadPixels(TStream* Stream, const Info& I, std::int64_t DataPos, std::int64_t End,
                        TBitmap& Out) {
    const std::int64_t rowLen = RowLength(I.Width, I.Bits);
    // rowLen * Height > the limit, without the product (it may pass 64 bits).
    if (static_cast<std::uint64_t>(I.Height) >
        CurrentLimits().MaxPixelBytes / static_cast<std::uint64_t>(rowLen))
        OutOfMemoryError();
    const std::int64_t total = rowLen * I.Height;

    Out.Allocate(I.Width, I.Height, FormatOf(I.Bits), I.TopDown);
    if (I.Bits <= 8) {
        LOGPALETTE lp{};
        lp.palVersion = 0x300;
        // Indices past a short table show black, as in a table padded with zero entries.
        const std::size_t n = std::max<std::size_t>(I.Table.size(), std::size_t{1} << I.Bits);
        lp.palNumEntries = static_cast<std::uint16_t>(n);
        for (std::size_t k = 0; k < I.Table.size(); ++k) lp.palPalEntry[k] = I.Table[k];
        const HPALETTE pal = CreatePalette(&lp);
        if (pal == 0) OutOfMemoryError();
        Out.SetPalette(pal);
    } else if (I.Bits != 24) {
        Out.SetBitFields(I.Masks);
    }

    const std::int64_t avail = std::max<std::int64_t>(0, End - DataPos);
    Stream->SetPosition(DataPos);

    if (I.Compression == BI_RLE8 || I.Compression == BI_RLE4)
        return DecodeRle(ReadRleData(Stream, I.Width, I.Height, I.Compression == BI_RLE4, avail), I,
                         Out);

    // The file's rows have the bitmap's padded length and lie in the order they do in memory:
    // one read straight into the pixels, from the row at the lowest address.
    return ReadUpTo(Stream, Out.ScanLine(I.TopDown ? 0 : I.Height - 1), std::min(avail, total)) /
           rowLen;
}

}  // namespace dib

namespace {

// The headers of the BMP file at the stream's position, and where its pixel rows start.
std::pair<dib::Info, std::int64_t> ReadBMPHeaders(TStream* Stream, std::int64_t End) {
    const std::int64_t base = Stream->GetPosition();
    std::uint8_t fh[14];
    dib::ReadExact(Stream, End, fh, sizeof fh);
    if (fh[0] != 'B' || fh[1] != 'M') dib::Invalid(msg::SInvalidBitmap);
    const std::int64_t hint = base + Le32(fh + 10);
    dib::Info info = dib::ReadInfo(Stream, End, hint, false, msg::SInvalidBitmap);
    const std::int64_t dataPos = hint >= info.TableEnd && hint < End ? hint : info.TableEnd;
    return {std::move(info), dataPos};
}

}  // namespace

std::optional<TBMPLayout> ReadBMPLayout(TStream* Stream) {
    const std::int64_t base = Stream->GetPosition();
    std::optional<TBMPLayout> layout;
    try {
        const auto [info, dataPos] = ReadBMPHeaders(Stream, Stream->GetSize());
        layout =
            TBMPLayout{dataPos, info.Width, info.Height, info.Bits, info.Compression, info.TopDown};
    } catch (const Exception&) {
        // Headers the reader refuses: it gives its own error.
    }
    Stream->SetPosition(base);
    return layout;
}

TBMPRowsMissing MissingBMPRows(TStream* Stream) {
    const std::int64_t base = Stream->GetPosition();
    const std::int64_t end = Stream->GetSize();
    TBMPRowsMissing result;
    try {
        const auto [info, dataPos] = ReadBMPHeaders(Stream, end);
        const std::int64_t avail = std::max<std::int64_t>(0, end - dataPos);
        std::int64_t reached;
        if (info.Compression == dib::BI_RLE8 || info.Compression == dib::BI_RLE4) {
            Stream->SetPosition(dataPos);
            const std::vector<std::uint8_t> data = dib::ReadRleData(
                Stream, info.Width, info.Height, info.Compression == dib::BI_RLE4, avail);
            reached =
                dib::WalkRle(data.data(), data.size(), info.Compression == dib::BI_RLE4, info.Width,
                             info.Height, [](std::int64_t, std::int64_t, std::uint8_t) {});
        } else {
            reached = avail / dib::RowLength(info.Width, info.Bits);
        }
        result = {std::max<std::int64_t>(0, info.Height - reached), info.Height};
    } catch (const Exception&) {
        // Headers the reader refuses: it gives its own error.
    }
    Stream->SetPosition(base);
    return result;
}

void ReadBMP(TStream* Stream, TBitmap& Bitmap) {
    const std::int64_t base = Stream->GetPosition();
    const std::int64_t end = Stream->GetSize();
    if (end - base <= 0) {
        Bitmap.Assign(nullptr);
        return;
    }
    const auto [info, dataPos] = ReadBMPHeaders(Stream, end);
    TBitmap loaded;
    dib::ReadPixels(Stream, info, dataPos, end, loaded);
    Bitmap.Assign(&loaded);
}

namespace {

bool HasDirtyPadding(const std::uint8_t* Row, std::int64_t UsedBits, std::int64_t RowLen) {
    std::int64_t full = UsedBits / 8;
    if (const int rest = static_cast<int>(UsedBits % 8)) {
        if (Row[full] & static_cast<std::uint8_t>(0xFF >> rest)) return true;
        ++full;
    }
    for (std::int64_t k = full; k < RowLen; ++k)
        if (Row[k]) return true;
    return false;
}

// Gathers the bytes of a file into writes of at most a megabyte, however long one row is.
class ChunkWriter {
public:
    ChunkWriter(TStream* Stream, std::int64_t Total)
        : stream_(Stream),
          buffer_(static_cast<std::size_t>(std::min<std::int64_t>(Total, kChunk))) {}
    ChunkWriter(const ChunkWriter&) = delete;
    ChunkWriter& operator=(const ChunkWriter&) = delete;

    void Put(const std::uint8_t* Bytes, std::int64_t Count) { Append(Bytes, Count); }
    void PutZeros(std::int64_t Count) { Append(nullptr, Count); }
    void Flush() {
        if (filled_ > 0) stream_->WriteBuffer(buffer_.data(), filled_);
        filled_ = 0;
    }

private:
    static constexpr std::int64_t kChunk = std::int64_t{1} << 20;
    // Copies Count bytes from Bytes (zeros when null), writing each full buffer.
    void Append(const std::uint8_t* Bytes, std::int64_t Count) {
        const auto capacity = static_cast<std::int64_t>(buffer_.size());
        while (Count > 0) {
            const std::int64_t n = std::min(Count, capacity - filled_);
            std::uint8_t* at = buffer_.data() + filled_;
            if (Bytes) {
                std::memcpy(at, Bytes, static_cast<std::size_t>(n));
                Bytes += n;
            } else {
                std::memset(at, 0, static_cast<std::size_t>(n));
            }
            filled_ += n;
            Count -= n;
            if (filled_ == capacity) Flush();
        }
    }

    TStream* stream_;
    std::vector<std::uint8_t> buffer_;
    std::int64_t filled_ = 0;
};

}  // namespace

void WriteBMP(TStream* Stream, const TBitmap& Bitmap) {
    if (Bitmap.Width() == 0 || Bitmap.Height() == 0) return;
    const TBitmap* source = &Bitmap;
    TBitmap converted;
    if (Bitmap.PixelFormat() == pfDevice) {
        converted.Assign(const_cast<TBitmap*>(&Bitmap));
        converted.SetPixelFormat(pf24bit);
        source = &converted;
    }
    const TBitmap& b = *source;
    const int bits = BitsPerPixel(b.PixelFormat());
    const std::int64_t w = b.Width(), h = b.Height();
    const std::int64_t rowLen = dib::RowLength(w, bits);
    const std::int64_t imageSize = rowLen * h;

    const std::uint32_t tableEntries = bits <= 8 ? 1u << bits : 0u;
    bool masks = false;
    TBitFields fields;
    if (bits == 16 || bits == 32) {
        fields = b.BitFields();
        const TBitFields def = DefaultBitFields(b.PixelFormat());
        masks = fields.Red != def.Red || fields.Green != def.Green || fields.Blue != def.Blue;
    }
    const std::uint32_t offBits = 14 + 40 + (masks ? 12 : 0) + tableEntries * 4;
    if (imageSize + offBits > 0xFFFFFFFFll) throw EInvalidGraphic(msg::SInvalidBitmap);

    std::vector<std::uint8_t> head(offBits, 0);
    std::uint8_t* p = head.data();
    p[0] = 'B';
    p[1] = 'M';
    PutLe32(p + 2, static_cast<std::uint32_t>(offBits + imageSize));
    PutLe32(p + 10, offBits);
    PutLe32(p + 14, 40);
    PutLe32(p + 18, static_cast<std::uint32_t>(w));
    PutLe32(p + 22, static_cast<std::uint32_t>(h));
    PutLe16(p + 26, 1);
    PutLe16(p + 28, static_cast<std::uint32_t>(bits));
    PutLe32(p + 30, masks ? dib::BI_BITFIELDS : dib::BI_RGB);
    PutLe32(p + 34, static_cast<std::uint32_t>(imageSize));
    PutLe32(p + 46, tableEntries);
    std::uint8_t* q = p + 54;
    if (masks) {
        PutLe32(q, fields.Red);
        PutLe32(q + 4, fields.Green);
        PutLe32(q + 8, fields.Blue);
        q += 12;
    }
    if (tableEntries) {
        PALETTEENTRY entries[256] = {};
        const unsigned n =
            GetPaletteEntries(const_cast<TBitmap&>(b).GetPalette(), 0, tableEntries, entries);
        for (unsigned k = 0; k < n && k < tableEntries; ++k, q += 4) {
            q[0] = entries[k].peBlue;
            q[1] = entries[k].peGreen;
            q[2] = entries[k].peRed;
        }
    }
    Stream->WriteBuffer(head.data(), static_cast<std::int64_t>(head.size()));

    const int height = b.Height();
    const std::int64_t usedBits = w * bits;
    bool oneBlock = !b.TopDown() && b.RowBytes() == rowLen;
    for (int y = 0; oneBlock && y < height; ++y)
        if (HasDirtyPadding(b.ScanLine(y), usedBits, rowLen)) oneBlock = false;
    if (oneBlock) {
        Stream->WriteBuffer(b.ScanLine(height - 1), imageSize);
        return;
    }
    // Bottom row first, each row's pixels as they are and the rest of it (the unused bits of
    // its last byte, the padding) zeroed.
    const std::int64_t wholeBytes = usedBits / 8;
    const int restBits = static_cast<int>(usedBits % 8);
    const std::int64_t padding = rowLen - wholeBytes - (restBits ? 1 : 0);
    ChunkWriter out(Stream, imageSize);
    for (int y = height - 1; y >= 0; --y) {
        const std::uint8_t* row = b.ScanLine(y);
        out.Put(row, wholeBytes);
        if (restBits) {
            const auto last = static_cast<std::uint8_t>(row[wholeBytes] & (0xFF << (8 - restBits)));
            out.Put(&last, 1);
        }
        out.PutZeros(padding);
    }
    out.Flush();
}

// ReadBMP ends in an assignment, which signals the change.
void TBitmap::LoadFromStream(TStream* Stream) {
    try {
        ReadBMP(Stream, *this);
    } catch (const std::bad_alloc&) {
        OutOfMemoryError();
    }
}

void TBitmap::SaveToStream(TStream* Stream) { WriteBMP(Stream, *this); }

}  // namespace plat
