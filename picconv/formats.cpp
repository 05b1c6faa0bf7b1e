#include "picconv/formats.h"

#include <memory>
#include <ostream>
#include <utility>

#include "jpeg_picture/jpeg.h"
#include "jpeg_picture/overlapped_bmp.h"
#include "picconv/options.h"
#include "platform/bitmap.h"
#include "platform/bmp_rows.h"
#include "platform/exceptions.h"
#include "platform/picture.h"
#include "platform/streams.h"

namespace picconv {

namespace {

// A TStream over the output stream that Run writes standard output to: written in order only.
class OutputStream : public plat::TStream {
public:
    explicit OutputStream(std::ostream& Out) : out_(Out) {}
    std::int64_t Read(void*, std::int64_t) override { return 0; }
    std::int64_t Write(const void* Buffer, std::int64_t Count) override {
        if (Count <= 0) return 0;
        out_.write(static_cast<const char*>(Buffer), static_cast<std::streamsize>(Count));
        if (!out_) return 0;
        written_ += Count;
        return Count;
    }
    std::int64_t Seek(std::int64_t Offset, plat::TSeekOrigin Origin) override {
        if (Offset == 0 && Origin != plat::TSeekOrigin::soBeginning) return written_;
        return Origin == plat::TSeekOrigin::soBeginning && Offset == written_ ? written_ : -1;
    }
    std::int64_t GetSize() override { return written_; }

private:
    std::ostream& out_;
    std::int64_t written_ = 0;
};

void Save(plat::TGraphic& Graphic, const Destination& To) {
    if (To.Output != "-") {
        Graphic.SaveToFile(To.Output);
        return;
    }
    OutputStream out(To.StandardOutput);
    Graphic.SaveToStream(&out);
    To.StandardOutput.flush();
    if (!To.StandardOutput) throw plat::EWriteError(plat::msg::SWriteError);
}

void SaveBitmap(plat::TBitmap& Source, const Destination& To) { Save(Source, To); }

// The whole JPEG→BMP path: the picture's decoded bitmap is handed over, not copied, and written
// in its BMP form.
void WriteJpegAsBmp(jpegpic::TJPEGImage& Jpeg, const Destination& To) {
    if (To.Output != "-" && To.Settings.SpareCore)
        return jpegpic::SaveAsBMPWhileDecoding(Jpeg, To.Output);  // rows written as they decode
    plat::TBitmap bitmap;
    bitmap.Assign(&Jpeg);
    Save(bitmap, To);
}

void WriteAsJpeg(plat::TGraphic& Source, const Destination& To,
                 std::shared_ptr<const jpegpic::TJPEGMetadata> Carried = nullptr) {
    jpegpic::TJPEGImage target;
    ApplyEncodeSettings(To.Settings, target);
    target.CarriedMetadata = std::move(Carried);
    target.Assign(&Source);
    Save(target, To);
}

void WriteBitmapAsJpeg(plat::TBitmap& Source, const Destination& To) { WriteAsJpeg(Source, To); }

void WriteJpegAsJpeg(jpegpic::TJPEGImage& Jpeg, const Destination& To) {
    if (Reencodes(To.Settings)) {
        plat::TBitmap decoded;
        decoded.Assign(&Jpeg);
        // What describes the picture goes along, as jpegtran's "-copy all" keeps it: without its
        // EXIF orientation a camera's photo would show sideways, without its profile in other
        // colours. Read once the decode has brought in every byte.
        std::shared_ptr<const jpegpic::TJPEGMetadata> carried;
        if (!To.Settings.Strip) carried = jpegpic::ReadJpegMetadata(Jpeg);
        WriteAsJpeg(decoded, To, std::move(carried));
    } else if (To.Settings.Strip) {
        // The same coded picture, without its metadata segments.
        plat::TMemoryStream stripped;
        jpegpic::WriteJpegWithoutMetadata(Jpeg, stripped);
        stripped.SetPosition(0);
        jpegpic::TJPEGImage target;
        target.LoadFromStream(&stripped);
        Save(target, To);
    } else {
        WriteAsJpeg(Jpeg, To);  // its bytes, shared and written unchanged
    }
}

// The same for a BMP file's rows taken straight from the file.
void WriteRowsAsJpeg(plat::TBmpRowReader& Rows, const Destination& To) {
    jpegpic::TJPEGImage target;
    ApplyEncodeSettings(To.Settings, target);
    target.EncodeRows(Rows.Width(), Rows.Height(), [&Rows](int Y) { return Rows.Row(Y); });
    Save(target, To);
}

constexpr std::string_view kBmpExtensions[] = {".bmp", ".dib"};
constexpr std::string_view kJpgExtensions[] = {".jpg", ".jpeg", ".jpe", ".jfif"};

const OutputFormat kFormats[] = {
    {OutputKind::Bmp, "bmp", "BMP", kBmpExtensions, false, true, WriteJpegAsBmp, SaveBitmap,
     nullptr},
    {OutputKind::Jpg, "jpg", "JPEG", kJpgExtensions, true, false, WriteJpegAsJpeg,
     WriteBitmapAsJpeg, WriteRowsAsJpeg},
};

std::string FileNamePart(const std::string& Path) {
    const auto slash = Path.rfind('/');
    return slash == std::string::npos ? Path : Path.substr(slash + 1);
}

}  // namespace

std::span<const OutputFormat> OutputFormats() { return kFormats; }

const OutputFormat& FormatOf(OutputKind Kind) {
    switch (Kind) {
        case OutputKind::Bmp: return kFormats[0];
        case OutputKind::Jpg: return kFormats[1];
    }
    return kFormats[0];  // not reached: every kind has its case
}

std::optional<OutputKind> KindOfWord(std::string_view Word) {
    for (const OutputFormat& f : kFormats)
        if (f.Word == Word) return f.Kind;
    return std::nullopt;
}

std::string LowerExtension(const std::string& FileName) {
    std::string ext = plat::ExtractFileExt(FileName);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

std::optional<OutputKind> KindOfOutput(const std::string& FileName) {
    const std::string ext = LowerExtension(FileName);
    for (const OutputFormat& f : kFormats)
        for (const std::string_view e : f.Extensions)
            if (e == ext) return f.Kind;
    return std::nullopt;
}

std::string OutputInFolder(const std::string& Folder, const std::string& Input, OutputKind Kind) {
    const std::string name = FileNamePart(Input);
    std::string stem = name.substr(0, name.size() - plat::ExtractFileExt(name).size());
    if (stem.empty()) stem = name;  // ".jpg" alone: keep it whole rather than make a hidden ".bmp"
    std::string folder = Folder;
    if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return (folder == "/" ? "" : folder) + "/" + stem + std::string(FormatOf(Kind).Extensions[0]);
}

}  // namespace picconv
