#pragma once
// The formats picconv writes, in one table: the word --to takes, the extensions an output name
// may have, and the writers. The command line, the output names, the usage texts and the
// conversion all read it, so a new format is one row, its writers and a case in every switch
// over OutputKind (the build refuses a switch that leaves a kind out).
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace jpegpic {
class TJPEGImage;
}
namespace plat {
class TBitmap;
class TBmpRowReader;
}  // namespace plat

namespace picconv {

enum class OutputKind { Bmp, Jpg };

struct Options;

// Where a conversion writes, with which settings.
struct Destination {
    const std::string& Output;  // "-": StandardOutput
    const Options& Settings;
    std::ostream& StandardOutput;
};

struct OutputFormat {
    OutputKind Kind;
    std::string_view Word;  // --to WORD
    std::string_view Name;  // in the help: "into BMP or JPEG files"
    // In lower case, matched in any letter case; the first one is what -d writes.
    std::span<const std::string_view> Extensions;
    // Written by the JPEG encoder: --quality, --progressive and --reencode apply, --gray makes it
    // gray, and a JPEG input is copied unless an option changes its picture or encoding.
    bool JpegEncoded;
    // Keeps a decode's bits a pixel (--depth 8: an 8-bit file).
    bool KeepsDecodedDepth;
    // A loaded JPEG input with the decode settings applied.
    void (*WriteJpeg)(jpegpic::TJPEGImage& Source, const Destination& To);
    void (*WriteBitmap)(plat::TBitmap& Source, const Destination& To);
    // The rows of a plain 24-bit BMP file, taken from it a piece at a time; null where the
    // format wants the file read whole into a bitmap.
    void (*WriteBmpRows)(plat::TBmpRowReader& Rows, const Destination& To);
};

// Every format, in the order the texts list them.
std::span<const OutputFormat> OutputFormats();
const OutputFormat& FormatOf(OutputKind Kind);
std::optional<OutputKind> KindOfWord(std::string_view Word);

// A file name's extension in lower case, with its dot ("" when it has none).
std::string LowerExtension(const std::string& FileName);
// Kind of output by its extension in any letter case: .bmp, .dib; .jpg, .jpeg, .jpe, .jfif.
std::optional<OutputKind> KindOfOutput(const std::string& FileName);
// FOLDER/<stem of Input>.<bmp|jpg>.
std::string OutputInFolder(const std::string& Folder, const std::string& Input, OutputKind Kind);

}  // namespace picconv
