// BMP files: reading every header form, depth and compression with every number checked before
// use; writing the uncompressed bottom-up layout.
#include "platform/bmp_file.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <vector>

#include "platform/dib.h"
#include "platform/exceptions.h"
#include "platform/limits.h"

namespace plat {
namespace dib {
namespace {

std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t Le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
void Put16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(std::uint8_t* p, std::uint32_t v) {
    Put16(p, v);
    Put16(p + 2, v >> 16);
}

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
        case 12: case 16: case 40: case 52: case 56: case 64: case 108: case 124: return true;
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

// Run-length decoding into rows that start zeroed. File row 0 is the bottom row.
void DecodeRle(const std::vector<std::uint8_t>& Data, const Info& I, std::uint8_t* Row0, std::ptrdiff_t Dist,
               const char* Message) {
    const bool four = I.Compression == BI_RLE4;
    const std::int64_t w = I.Width, h = I.Height;
    const std::size_t n = Data.size();
    std::int64_t x = 0, r = 0;
    auto put = [&](std::int64_t X, std::uint8_t Index) {
        std::uint8_t* row = Row0 + (h - 1 - r) * Dist;
        if (!four) {
            row[X] = Index;
        } else if (X & 1) {
            row[X >> 1] = static_cast<std::uint8_t>((row[X >> 1] & 0xF0) | (Index & 0x0F));
        } else {
            row[X >> 1] = static_cast<std::uint8_t>((row[X >> 1] & 0x0F) | (Index << 4));
        }
    };
    std::size_t i = 0;
    while (i + 1 < n) {
        const std::uint8_t count = Data[i], value = Data[i + 1];
        i += 2;
        if (count > 0) {
            if (r >= h || x + count > w) Invalid(Message);
            for (int k = 0; k < count; ++k) {
                put(x + k, four ? static_cast<std::uint8_t>((k & 1) ? value & 0x0F : value >> 4) : value);
            }
            x += count;
        } else if (value == 0) {  // end of line
            x = 0;
            ++r;
        } else if (value == 1) {  // end of bitmap
            return;
        } else if (value == 2) {  // delta
            if (i + 1 >= n) return;
            const std::uint8_t dx = Data[i], dy = Data[i + 1];
            i += 2;
            if (x + dx > w || r + dy > h) Invalid(Message);
            x += dx;
            r += dy;
        } else {  // absolute run of `value` pixels, padded to a 16-bit boundary
            const std::size_t bytes = four ? (value + 1u) / 2u : value;
            if (r >= h || x + value > w) Invalid(Message);
            if (n - i < bytes) return;  // cut short: what was not reached stays 0
            for (int k = 0; k < value; ++k) {
                const std::uint8_t b = Data[i + (four ? k / 2 : k)];
                put(x + k, four ? static_cast<std::uint8_t>((k & 1) ? b & 0x0F : b >> 4) : b);
            }
            x += value;
            i += (bytes + 1) & ~std::size_t{1};
        }
    }
}

}  // namespace

Info ReadInfo(TStream* Stream, std::int64_t End, std::int64_t PixelHint, bool DoubledHeight, const char* Message) {
    std::uint8_t h[124] = {};
    ReadExact(Stream, End, h, 4);
    const std::uint32_t size = Le32(h);
    if (!IsHeaderSize(size)) Invalid(Message);
    ReadExact(Stream, End, h + 4, size - 4);

    Info I;
    std::int64_t width, height;
    int planes;
    std::uint32_t colorsUsed = 0;
    if (size == 12) {  // OS/2 1.x: 16-bit unsigned sizes
        width = Le16(h + 4);
        height = Le16(h + 6);
        planes = Le16(h + 8);
        I.Bits = Le16(h + 10);
    } else {
        width = static_cast<std::int32_t>(Le32(h + 4));
        height = static_cast<std::int32_t>(Le32(h + 8));
        planes = Le16(h + 12);
        I.Bits = Le16(h + 14);
        if (size >= 40) {
            I.Compression = Le32(h + 16);
            colorsUsed = Le32(h + 32);
        }
    }
    if (planes != 1) Invalid(Message);
    if (width <= 0 || height == 0 || height == INT32_MIN) Invalid(Message);
    if (DoubledHeight) {
        if (height < 2) Invalid(Message);
        height /= 2;
    }
    I.TopDown = height < 0;
    I.Width = static_cast<int>(width);
    I.Height = static_cast<int>(height < 0 ? -height : height);

    switch (I.Bits) {
        case 1: case 4: case 8: case 16: case 24: case 32: break;
        default: Invalid(Message);
    }
    // OS/2 2.x gives 3 and 4 other meanings (Huffman 1D, RLE24), neither of which is supported.
    if (size == 64 && I.Compression > BI_RLE4) Invalid(Message);
    switch (I.Compression) {
        case BI_RGB: break;
        case BI_RLE8: if (I.Bits != 8 || I.TopDown) Invalid(Message); break;
        case BI_RLE4: if (I.Bits != 4 || I.TopDown) Invalid(Message); break;
        case BI_BITFIELDS:
        case BI_ALPHABITFIELDS: if (I.Bits != 16 && I.Bits != 32) Invalid(Message); break;
        default: Invalid(Message);
    }

    if (I.Bits == 16 || I.Bits == 32) {
        if (I.Compression == BI_RGB) {
            I.Masks = DefaultBitFields(FormatOf(I.Bits));
            I.Masks.Alpha = 0;
        } else {
            std::uint8_t m[16] = {};
            if (size == 40) {  // masks follow the header
                ReadExact(Stream, End, m, I.Compression == BI_ALPHABITFIELDS ? 16 : 12);
            } else if (size >= 52) {
                std::memcpy(m, h + 40, 12);
            } else {
                Invalid(Message);
            }
            I.Masks = {Le32(m), Le32(m + 4), Le32(m + 8), 0};
            const auto& f = I.Masks;
            if (!IsChannelMask(f.Red, I.Bits) || !IsChannelMask(f.Green, I.Bits) || !IsChannelMask(f.Blue, I.Bits) ||
                (f.Red & f.Green) || (f.Red & f.Blue) || (f.Green & f.Blue))
                Invalid(Message);
        }
    }

    const std::int64_t entry = size == 12 ? 3 : 4;
    const std::int64_t tableStart = Stream->GetPosition();
    std::int64_t count = size == 12 ? 0 : colorsUsed;
    const bool implied = count == 0;
    if (implied && I.Bits <= 8) count = std::int64_t{1} << I.Bits;
    if (I.Bits <= 8 && count > 256) Invalid(Message);
    // Some writers store a shorter table than the depth implies and say so only by the offset.
    if (implied && PixelHint >= tableStart && PixelHint < tableStart + count * entry)
        count = (PixelHint - tableStart) / entry;
    if (count * entry > End - tableStart) throw EReadError(msg::SReadError);
    if (I.Bits <= 8) {
        std::vector<std::uint8_t> raw(static_cast<std::size_t>(count * entry));
        ReadExact(Stream, End, raw.data(), count * entry);
        I.Table.resize(static_cast<std::size_t>(count));
        for (std::int64_t k = 0; k < count; ++k) {
            const std::uint8_t* e = raw.data() + k * entry;
            I.Table[static_cast<std::size_t>(k)] = {e[2], e[1], e[0], 0};
        }
        I.TableEnd = Stream->GetPosition();
    } else {  // a table beside true colour carries nothing for display
        I.TableEnd = tableStart + count * entry;
    }
    return I;
}

void ReadPixels(TStream* Stream, const Info& I, std::int64_t DataPos, std::int64_t End, TBitmap& Out,
                const char* Message) {
    const std::int64_t rowLen = RowLength(I.Width, I.Bits);
    // rowLen * height > limit, without the product overflowing 64 bits.
    const std::uint64_t height = static_cast<unsigned>(I.Height);
    if (height != 0 && static_cast<std::uint64_t>(rowLen) > CurrentLimits().MaxPixelBytes / height)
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

    std::uint8_t* row0 = Out.ScanLine(0);
    const std::ptrdiff_t dist = Out.RowDistance();
    const std::int64_t avail = std::max<std::int64_t>(0, End - DataPos);
    Stream->SetPosition(DataPos);

    if (I.Compression == BI_RLE8 || I.Compression == BI_RLE4) {
        // No encoder needs more than two bytes a pixel and an end-of-line a row; what lies past
        // that is never reached before the image is complete, so it is not read.
        const std::int64_t most = 2 * static_cast<std::int64_t>(I.Width) * I.Height + 2 * I.Height + 2;
        std::vector<std::uint8_t> data(static_cast<std::size_t>(std::min(avail, most)));
        data.resize(static_cast<std::size_t>(ReadUpTo(Stream, data.data(), std::int64_t(data.size()))));
        DecodeRle(data, I, row0, dist, Message);
        return;
    }

    // The file's rows come in the order they lie in memory: one read straight into the pixels.
    const std::int64_t want = std::min(avail, total);
    if (Out.RowBytes() == rowLen && (dist == rowLen || dist == -rowLen)) {
        std::uint8_t* first = dist > 0 ? row0 : row0 + dist * (I.Height - 1);
        ReadUpTo(Stream, first, want);
    } else {
        std::int64_t left = want;
        for (std::int64_t r = 0; r < I.Height && left > 0; ++r) {
            const std::int64_t y = I.TopDown ? r : I.Height - 1 - r;
            const std::int64_t n = std::min<std::int64_t>(rowLen, left);
            if (ReadUpTo(Stream, row0 + y * dist, n) < n) break;
            left -= n;
        }
    }
}

}  // namespace dib

void ReadBMP(TStream* Stream, TBitmap& Bitmap) {
    const std::int64_t base = Stream->GetPosition();
    const std::int64_t end = Stream->GetSize();
    if (end - base <= 0) {
        Bitmap.Assign(nullptr);
        return;
    }
    std::uint8_t fh[14];
    dib::ReadExact(Stream, end, fh, sizeof fh);
    if (fh[0] != 'B' || fh[1] != 'M') dib::Invalid(msg::SInvalidBitmap);
    const std::int64_t hint = base + dib::Le32(fh + 10);
    const dib::Info info = dib::ReadInfo(Stream, end, hint, false, msg::SInvalidBitmap);
    const std::int64_t dataPos = hint >= info.TableEnd && hint < end ? hint : info.TableEnd;
    TBitmap loaded;
    dib::ReadPixels(Stream, info, dataPos, end, loaded, msg::SInvalidBitmap);
    Bitmap.Assign(&loaded);
}

namespace {

// Zeroes what lies past the last pixel of a row: padding bytes and the unused bits of the last
// pixel byte. Gives whether anything was set there.
bool CleanPadding(std::uint8_t* Row, std::int64_t UsedBits, std::int64_t RowLen) {
    bool dirty = false;
    std::int64_t full = UsedBits / 8;
    if (const int rest = static_cast<int>(UsedBits % 8)) {
        const auto keep = static_cast<std::uint8_t>(0xFF << (8 - rest));
        if (Row[full] & ~keep) {
            dirty = true;
            Row[full] &= keep;
        }
        ++full;
    }
    for (std::int64_t k = full; k < RowLen; ++k) {
        if (Row[k]) {
            dirty = true;
            Row[k] = 0;
        }
    }
    return dirty;
}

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
    dib::Put32(p + 2, static_cast<std::uint32_t>(offBits + imageSize));
    dib::Put32(p + 10, offBits);
    dib::Put32(p + 14, 40);
    dib::Put32(p + 18, static_cast<std::uint32_t>(w));
    dib::Put32(p + 22, static_cast<std::uint32_t>(h));
    dib::Put16(p + 26, 1);
    dib::Put16(p + 28, static_cast<std::uint32_t>(bits));
    dib::Put32(p + 30, masks ? dib::BI_BITFIELDS : dib::BI_RGB);
    dib::Put32(p + 34, static_cast<std::uint32_t>(imageSize));
    dib::Put32(p + 46, tableEntries);
    std::uint8_t* q = p + 54;
    if (masks) {
        dib::Put32(q, fields.Red);
        dib::Put32(q + 4, fields.Green);
        dib::Put32(q + 8, fields.Blue);
        q += 12;
    }
    if (tableEntries) {
        PALETTEENTRY entries[256] = {};
        const unsigned n =
            GetPaletteEntries(const_cast<TBitmap&>(b).GetPalette(), 0, tableEntries, entries);
        for (unsigned k = 0; k < n && k < tableEntries; ++k) {
            q[4 * k] = entries[k].peBlue;
            q[4 * k + 1] = entries[k].peGreen;
            q[4 * k + 2] = entries[k].peRed;
        }
    }
    Stream->WriteBuffer(head.data(), static_cast<std::int64_t>(head.size()));

    const std::uint8_t* row0 = b.ScanLine(0);
    const std::ptrdiff_t dist = b.RowDistance();
    const std::int64_t usedBits = w * bits;
    bool oneBlock = !b.TopDown() && dist == -rowLen && b.RowBytes() == rowLen;
    for (std::int64_t y = 0; oneBlock && y < h; ++y)
        if (HasDirtyPadding(row0 + y * dist, usedBits, rowLen)) oneBlock = false;
    if (oneBlock) {
        Stream->WriteBuffer(row0 + (h - 1) * dist, imageSize);
        return;
    }
    // Bottom row first through a buffer of about a megabyte, padding zeroed.
    const std::int64_t rowsPerChunk = std::max<std::int64_t>(1, (std::int64_t{1} << 20) / rowLen);
    std::vector<std::uint8_t> chunk(static_cast<std::size_t>(std::min(h, rowsPerChunk) * rowLen));
    std::int64_t filled = 0;
    const std::int64_t copyLen = std::min<std::int64_t>(rowLen, b.RowBytes());
    for (std::int64_t r = 0; r < h; ++r) {
        std::uint8_t* dst = chunk.data() + filled * rowLen;
        std::memset(dst, 0, static_cast<std::size_t>(rowLen));
        std::memcpy(dst, row0 + (h - 1 - r) * dist, static_cast<std::size_t>(copyLen));
        CleanPadding(dst, usedBits, rowLen);
        if (++filled == rowsPerChunk || r == h - 1) {
            Stream->WriteBuffer(chunk.data(), filled * rowLen);
            filled = 0;
        }
    }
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
