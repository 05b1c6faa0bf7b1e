/*
 * Turns a plain description of a picture into BMP bytes in memory and hands them to the bitmap
 * reader. Dib::Info lays out the header, masks and colour table, BmpFile puts the 14-byte file
 * header before them and the pixels after, and Load passes the result to a bitmap through a memory
 * stream. The fields are written as given, so a header may claim more than the pixels hold.
 */
#pragma once
// BMP and icon files built field by field, for the reader tests.
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/bitmap.h"
#include "platform/byte_order.h"
#include "platform/streams.h"
#include "tests/support/le_bytes.h"

namespace bmptest {

using Bytes = std::vector<std::uint8_t>;

using testsupport::Put16;
using testsupport::Put32;
// Overwrites bytes already in b, so at + 4 must not pass its end.
inline void Set32(Bytes& b, std::size_t at, std::uint32_t v) { plat::PutLe32(b.data() + at, v); }
inline void Set16(Bytes& b, std::size_t at, std::uint32_t v) { plat::PutLe16(b.data() + at, v); }

struct Dib {
    std::uint32_t HeaderSize = 40;
    std::int32_t Width = 1, Height = 1;
    std::uint16_t Planes = 1, Bits = 24;
    std::uint32_t Compression = 0, ImageSize = 0, ColorsUsed = 0;
    std::vector<std::uint32_t> Masks;                // after a 40-byte header, inside larger ones
    std::vector<std::array<std::uint8_t, 3>> Table;  // red, green, blue
    Bytes Pixels;                                    // rows as stored

    // The info header, masks and colour table.
    Bytes Info() const {
        Bytes b;
        Put32(b, HeaderSize);
        // The 12-byte header has 16-bit sizes, so only the low half of Width and Height is kept.
        if (HeaderSize == 12) {
            Put16(b, static_cast<std::uint32_t>(Width));
            Put16(b, static_cast<std::uint32_t>(Height));
            Put16(b, Planes);
            Put16(b, Bits);
        } else {
            Put32(b, static_cast<std::uint32_t>(Width));
            Put32(b, static_cast<std::uint32_t>(Height));
            Put16(b, Planes);
            Put16(b, Bits);
            if (HeaderSize >= 40) {
                Put32(b, Compression);
                Put32(b, ImageSize);
                Put32(b, 0);
                Put32(b, 0);
                Put32(b, ColorsUsed);
                Put32(b, 0);
                for (std::size_t k = 0; HeaderSize > 40 && k < Masks.size(); ++k)
                    Put32(b, Masks[k]);
            }
            // Pads with zeros or cuts to the claimed size: at 108 with four masks, 56 bytes are
            // written and 52 zeros follow.
            b.resize(HeaderSize, 0);
        }
        if (HeaderSize == 40)
            for (std::uint32_t m : Masks) Put32(b, m);
        for (const auto& c : Table) {
            // Stored blue first; the fourth, zero byte is absent after a 12-byte header.
            b.push_back(c[2]);
            b.push_back(c[1]);
            b.push_back(c[0]);
            if (HeaderSize != 12) b.push_back(0);
        }
        return b;
    }
};

// A whole BMP file. Offset -1: the pixels right after the table, as the offset says.
inline Bytes BmpFile(const Dib& D, std::int64_t Offset = -1, std::size_t Gap = 0) {
    Bytes info = D.Info();
    Bytes b = {'B', 'M'};
    // With a 40-byte header, three colours and no gap this is 14 + 40 + 12 = 66.
    const std::size_t dataAt = 14 + info.size() + Gap;
    Put32(b, static_cast<std::uint32_t>(dataAt + D.Pixels.size()));
    Put32(b, 0);
    // A given Offset changes only this field; the pixels still go at dataAt.
    Put32(b, static_cast<std::uint32_t>(Offset < 0 ? dataAt : Offset));
    b.insert(b.end(), info.begin(), info.end());
    b.insert(b.end(), Gap, 0xEE);
    b.insert(b.end(), D.Pixels.begin(), D.Pixels.end());
    return b;
}

inline void Fill(plat::TMemoryStream& S, const Bytes& B) {
    S.SetSize(0);
    if (!B.empty()) S.WriteBuffer(B.data(), static_cast<std::int64_t>(B.size()));
    // Rewound so that a reader starts at the first byte.
    S.SetPosition(0);
}

inline Bytes Contents(plat::TMemoryStream& S) {
    const auto* p = static_cast<const std::uint8_t*>(S.Memory());
    return Bytes(p, p + S.GetSize());
}

inline void Load(const Bytes& B, plat::TBitmap& Out) {
    plat::TMemoryStream s;
    Fill(s, B);
    Out.LoadFromStream(&s);
}

}  // namespace bmptest
