#include "picconv/convert_file.h"

#include <optional>
#include <utility>

#include "jpeg_picture/codec_text.h"
#include "jpeg_picture/jpeg.h"
#include "picconv/inputs.h"
#include "picconv/reduce.h"
#include "platform/bitmap.h"
#include "platform/bmp_file.h"
#include "platform/bmp_rows.h"
#include "platform/icon.h"
#include "platform/read_ahead.h"

namespace picconv {

namespace {

void TakeCodecWarnings(std::vector<std::string>& Warnings) {
    for (std::string& w : jpegpic::TakeCodecWarnings()) Warnings.push_back(std::move(w));
}

void ConvertJpeg(OpenedInput& In, const OutputFormat& Format, const Destination& To, Language L) {
    jpegpic::TJPEGImage jpeg;
    // A file's bytes come in while the first ones decode (a read of the whole file into fresh
    // memory costs about as much as a reduced decode's kernel work); the file stays open till
    // then, and every reader of the bytes waits for those it takes.
    std::optional<plat::TReadAheadStream> ahead;
    if (auto* file = dynamic_cast<plat::THandleStream*>(In.Stream.get()))
        ahead.emplace(file->Handle());
    jpeg.LoadFromStream(ahead ? &*ahead : In.Stream.get());
    if (!ahead) In.Stream.reset();
    if (jpeg.Empty()) throw Failure(L, txt::NothingToConvert);
    ApplyDecodeSettings(To.Settings, jpeg);
    Format.WriteJpeg(jpeg, To);
}

// The layout of a BMP file whose rows the encoder can take straight from the file: uncompressed,
// 24 bits, of some size (any other goes through the reader, for its conversion or its error).
std::optional<plat::TBMPLayout> StreamedLayout(plat::TStream& Stream) {
    std::optional<plat::TBMPLayout> layout = plat::ReadBMPLayout(&Stream);
    if (layout && (layout->Bits != 24 || layout->Compression != 0 || layout->Width <= 0 ||
                   layout->Height <= 0))
        layout.reset();
    return layout;
}

// Gives false where the rows went straight from the file to the writer; otherwise Bitmap holds
// the picture.
bool ReadBmp(OpenedInput& In, const OutputFormat& Format, const Destination& To,
             plat::TBitmap& Bitmap, Language L) {
    // The rows the reader will show as 0, counted by the reader's own walk of the data.
    const auto [missing, height] = plat::MissingBMPRows(In.Stream.get());
    // A plain file's rows go to the encoder a piece at a time: a picture of any size costs a
    // megabyte, not memory of its size made, cleared and filled first.
    // (A reduced picture is made from the whole one.)
    const std::optional<plat::TBMPLayout> layout =
        Format.WriteBmpRows && !To.Settings.Scale ? StreamedLayout(*In.Stream) : std::nullopt;
    if (auto* file = layout ? dynamic_cast<plat::THandleStream*>(In.Stream.get()) : nullptr) {
        plat::TBmpRowReader rows(file->Handle(), *layout);
        if (missing > 0) In.Warnings.push_back(Say(L, txt::RowsMissing, {missing, height}));
        Format.WriteBmpRows(rows, To);
        return false;
    }
    Bitmap.LoadFromStream(In.Stream.get());
    if (missing > 0 && !Bitmap.Empty())
        In.Warnings.push_back(Say(L, txt::RowsMissing, {missing, height}));
    return true;
}

// An icon converts through its 32-bit bitmap, as the window shows it; an entry cut short is
// reported as a cut BMP is.
void ReadIcon(OpenedInput& In, plat::TBitmap& Bitmap, Language L) {
    plat::TIcon icon;
    icon.LoadFromStream(In.Stream.get());
    if (icon.LargerEntryUnreadable())
        In.Warnings.push_back(Say(L, txt::IconEntryStandsIn, {icon.GetWidth(), icon.GetHeight()}));
    if (icon.MissingRows() > 0)
        In.Warnings.push_back(
            Say(L, txt::RowsMissing, {icon.MissingRows(), std::int64_t{icon.GetHeight()}}));
    Bitmap.Assign(const_cast<plat::TBitmap*>(&icon.Image()));
}

}  // namespace

std::vector<std::string> ConvertFile(const std::string& Input, const std::string& Output,
                                     OutputKind Kind, const Options& O,
                                     std::ostream& StandardOutput, Language L) {
    (void)jpegpic::TakeCodecWarnings();  // none left from an earlier file on this thread
    OpenedInput in = OpenInput(Input, L);
    const OutputFormat& format = FormatOf(Kind);
    if (const std::string unused = OptionUnusedFor(O, in.Kind == InputKind::Jpeg, Kind);
        !unused.empty())
        throw Failure(L, txt::NotForInput, {unused, KindName(in.Kind), std::string(format.Name)});
    const Destination to{Output, O, StandardOutput};
    plat::TBitmap bitmap;
    switch (in.Kind) {
        case InputKind::Jpeg:
            ConvertJpeg(in, format, to, L);
            TakeCodecWarnings(in.Warnings);
            return std::move(in.Warnings);
        case InputKind::Bmp:
            if (!ReadBmp(in, format, to, bitmap, L)) {
                TakeCodecWarnings(in.Warnings);
                return std::move(in.Warnings);
            }
            break;
        case InputKind::Icon: ReadIcon(in, bitmap, L); break;
    }
    in.Stream.reset();
    if (bitmap.Empty()) throw Failure(L, txt::NothingToConvert);
    if (O.Scale) ReduceBitmap(bitmap, 1 << *O.Scale);
    format.WriteBitmap(bitmap, to);
    TakeCodecWarnings(in.Warnings);
    return std::move(in.Warnings);
}

}  // namespace picconv
