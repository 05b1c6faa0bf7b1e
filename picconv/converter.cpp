#include "picconv/converter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <numeric>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "jpeg_picture/codec_text.h"
#include "jpeg_picture/jconsts.h"
#include "jpeg_picture/jpeg.h"
#include "jpeg_picture/overlapped_bmp.h"
#include "platform/bitmap.h"
#include "platform/bmp_file.h"
#include "platform/bmp_rows.h"
#include "platform/cores.h"
#include "platform/exceptions.h"
#include "platform/format.h"
#include "platform/icon.h"
#include "platform/limits.h"
#include "platform/picture.h"
#include "platform/read_ahead.h"

#ifndef PICCONV_VERSION
#define PICCONV_VERSION "unknown"
#endif

namespace picconv {

namespace {

// ---------------------------------------------------------------- the program's own texts

struct Text {
    const char* en;
    const char* ja;
};

const char* In(Language L, const Text& T) { return L == Language::Japanese ? T.ja : T.en; }

std::string Say(Language L, const Text& T, std::initializer_list<plat::FormatArg> Args = {}) {
    return plat::Format(In(L, T), Args);
}

// A message with a file name or a value from outside in it: a line end or other control byte
// there would break it into two lines, so each is shown as '?'.
std::string OneLine(std::string Text) {
    for (char& c : Text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return Text;
}

namespace txt {
constexpr Text TryHelp{"Try 'picconv --help'.", "使い方は 'picconv --help' で表示されます。"};
constexpr Text NeedsValue{"option %s needs a value", "ｵﾌﾟｼｮﾝ %s には値が必要です"};
constexpr Text TakesNoValue{"option %s takes no value", "ｵﾌﾟｼｮﾝ %s は値を取りません"};
constexpr Text GivenTwice{"%s given twice", "%s が 2 回指定されています"};
constexpr Text NeedsFileName{"-o needs a file name", "-o にはﾌｧｲﾙ名が必要です"};
constexpr Text NeedsFolder{"-d needs a folder", "-d にはﾌｫﾙﾀﾞが必要です"};
constexpr Text BadTo{"--to takes bmp or jpg, not \"%s\"",
                     "--to には bmp か jpg を指定します (\"%s\" は使えません)"};
constexpr Text BadScale{"--scale takes 1, 2, 4 or 8, not \"%s\"",
                        "--scale には 1、2、4、8 のいずれかを指定します (\"%s\" は使えません)"};
constexpr Text BadDepth{"--depth takes 8 or 24, not \"%s\"",
                        "--depth には 8 か 24 を指定します (\"%s\" は使えません)"};
constexpr Text BadQuality{"--quality takes a number from 1 to 100, not \"%s\"",
                          "--quality には 1 から 100 までの数を指定します (\"%s\" は使えません)"};
constexpr Text BadJobs{"-j takes a number from 1 to 1024, not \"%s\"",
                       "-j には 1 から 1024 までの数を指定します (\"%s\" は使えません)"};
constexpr Text BadMemory{
    "--max-memory takes a byte count with an optional K, M or G suffix, not \"%s\"",
    "--max-memory にはﾊﾞｲﾄ数 (K、M、G を付けてもよい) を指定します (\"%s\" は使えません)"};
constexpr Text UnknownOption{"unknown option %s", "不明なｵﾌﾟｼｮﾝ %s"};
constexpr Text NoInput{"no input file", "入力ﾌｧｲﾙがありません"};
constexpr Text OneDestination{"give either -o OUTPUT or -d FOLDER",
                              "-o OUTPUT か -d FOLDER のどちらかを指定してください"};
constexpr Text OneInputForO{"-o takes one input; use -d FOLDER for several",
                            "-o の入力は 1 つだけです。複数の入力には -d FOLDER を使ってください"};
constexpr Text StdinTwice{"standard input (-) can be read only once",
                          "標準入力 (-) は 1 回しか読めません"};
constexpr Text StdinWithD{
    "standard input (-) has no name to write in a folder: use -o OUTPUT",
    "標準入力 (-) には -d で使う名前がありません。-o OUTPUT を使ってください"};
constexpr Text StdoutNeedsTo{"-o - (standard output) needs --to bmp or --to jpg",
                             "-o - (標準出力) には --to bmp か --to jpg が必要です"};
constexpr Text BadOutputExt{
    "the output's extension must be .bmp, .dib, .jpg, .jpeg, .jpe or .jfif (or give --to): %s",
    "出力の拡張子は .bmp、.dib、.jpg、.jpeg、.jpe、.jfif のいずれかです (または --to を指定): %s"};
constexpr Text ToDisagrees{"--to %s disagrees with the output's extension: %s",
                           "--to %s が出力の拡張子と合いません: %s"};
constexpr Text DNeedsTo{"-d needs --to bmp or --to jpg", "-d には --to bmp か --to jpg が必要です"};
constexpr Text BadLimitVariable{"PICVIEW_MAX_MEMORY is not a byte count: \"%s\"",
                                "PICVIEW_MAX_MEMORY がﾊﾞｲﾄ数ではありません: \"%s\""};

constexpr Text StandardInput{"(standard input)", "(標準入力)"};
constexpr Text StandardOutput{"standard output", "標準出力"};
constexpr Text NothingToConvert{"nothing to convert: the picture is empty",
                                "変換するものがありません: 画像が空です"};
constexpr Text NotRegular{"not a regular file", "通常のﾌｧｲﾙではありません"};
constexpr Text UnknownContent{"not a BMP, JPEG or icon picture",
                              "BMP、JPEG、ｱｲｺﾝのいずれの画像でもありません"};
constexpr Text ContentDiffers{"the content is %s, not what the extension %s says",
                              "内容は %s で、拡張子 %s とは違います"};
constexpr Text RowsMissing{"the file ends early: %d of %d rows are missing and shown as 0",
                           "ﾌｧｲﾙが途中で終わっています: %d / %d 行がなく、0 として扱いました"};
constexpr Text IconEntryStandsIn{
    "a larger picture of the icon cannot be read: its %dx%d entry was converted",
    "ｱｲｺﾝの大きい画像が読めません: %dx%d の画像を変換しました"};
constexpr Text IsAnInput{"not written: %s is an input of this run",
                         "書き込みません: %s はこの実行の入力です"};
// Decided before any work: the other input may yet fail, so this names it rather than claim it.
constexpr Text WrittenFrom{"not written: %s is also the output of %s",
                           "書き込みません: %s は %s の出力でもあります"};
constexpr Text CannotMakeFolder{"cannot create the folder %s: %s", "ﾌｫﾙﾀﾞ %s を作成できません: %s"};
constexpr Text Warning{"warning: %s", "警告: %s"};
constexpr Text OutOfMemory{
    "out of memory: the limit is %s (raise it with --max-memory SIZE, or decode a JPEG "
    "smaller with --scale 2, 4 or 8)",
    "ﾒﾓﾘが足りません: 上限は %s です (--max-memory SIZE で上げるか、JPEG は --scale 2、4、8 "
    "で縮小して変換してください)"};
constexpr Text TooManyScans{"more than %d scans, the limit for one picture",
                            "ｽｷｬﾝが 1 枚の画像の上限 %d を超えています"};
// The work budget stops data that costs far more than it holds; only the bound on reduced views
// of huge pictures follows the memory limit.
constexpr Text OverWorkBudget{
    "decoding would take far more work than the data holds (for a reduced view of a "
    "very large picture, a larger --max-memory raises the bound)",
    "ﾃﾞｰﾀの内容に比べて復号の手間が大きすぎます (巨大な画像の縮小表示なら、"
    "--max-memory で上限を上げられます)"};
constexpr Text Failed{"conversion failed", "変換できませんでした"};
constexpr Text Summary{"%d converted, %d failed, %d skipped",
                       "%d 個を変換、%d 個が失敗、%d 個をｽｷｯﾌﾟ"};
constexpr Text SummaryWarnings{" (%d with warnings)", " (うち %d 個に警告)"};
}  // namespace txt

// The platform's messages, Japanese by design, in English: each pattern with its fields.
struct Translation {
    const char* ja;
    const char* en;
};
constexpr Translation kPlatformTexts[] = {
    {plat::msg::SAssignError, "cannot assign %s to %s"},
    {plat::msg::SOutOfMemory, "out of memory"},
    {plat::msg::SReadError, "error while reading"},
    {plat::msg::SWriteError, "error while writing"},
    {plat::msg::SFCreateError, "cannot create the file %s"},
    {plat::msg::SFOpenError, "cannot open the file %s"},
    {plat::msg::SMemoryStreamError, "out of memory while a memory stream grew"},
    {plat::msg::SUnknownExtension, "pictures with the extension .%s cannot be handled"},
    {plat::msg::SInvalidBitmap, "invalid bitmap picture"},
    {plat::msg::SInvalidIcon, "invalid icon picture"},
    {plat::msg::SScanLine, "scan line index out of range"},
    {jpegpic::sChangeJPGSize, "the size of a JPEG picture cannot be changed"},
    {jpegpic::sJPEGError, "JPEG error #%d"},
};

// Matches Message against Pattern, whose %s and %d fields take any text; gives the fields.
bool MatchPattern(const std::string& Pattern, const std::string& Message,
                  std::vector<std::string>& Fields) {
    std::vector<std::string> pieces{""};
    for (std::size_t i = 0; i < Pattern.size(); ++i) {
        if (Pattern[i] == '%' && i + 1 < Pattern.size() &&
            (Pattern[i + 1] == 's' || Pattern[i + 1] == 'd')) {
            pieces.emplace_back();
            ++i;
        } else {
            pieces.back() += Pattern[i];
        }
    }
    if (!Message.starts_with(pieces.front())) return false;
    std::size_t at = pieces.front().size();
    Fields.clear();
    for (std::size_t k = 1; k < pieces.size(); ++k) {
        const bool last = k + 1 == pieces.size();
        std::size_t next;
        if (last) {
            if (Message.size() < at + pieces[k].size() || !Message.ends_with(pieces[k]))
                return false;
            next = Message.size() - pieces[k].size();
        } else {
            next = pieces[k].empty() ? std::string::npos : Message.find(pieces[k], at);
            if (next == std::string::npos) return false;
        }
        Fields.push_back(Message.substr(at, next - at));
        at = next + pieces[k].size();
    }
    return pieces.size() > 1 || Message.size() == at;
}

std::string PlatformText(Language L, const std::string& Message) {
    if (L == Language::Japanese) return Message;
    std::vector<std::string> fields;
    for (const Translation& t : kPlatformTexts) {
        if (!MatchPattern(t.ja, Message, fields)) continue;
        std::string out;
        std::size_t next = 0;
        for (const char* p = t.en; *p; ++p) {
            if (p[0] == '%' && (p[1] == 's' || p[1] == 'd')) {
                if (next < fields.size()) out += fields[next++];
                ++p;
            } else {
                out += *p;
            }
        }
        return out;
    }
    return Message;
}

std::string ByteCountText(std::uint64_t Bytes) {
    for (const auto& [shift, suffix] :
         {std::pair{30, "G"}, std::pair{20, "M"}, std::pair{10, "K"}}) {
        const std::uint64_t unit = std::uint64_t{1} << shift;
        if (Bytes >= unit && Bytes % unit == 0) return std::to_string(Bytes / unit) + suffix;
    }
    return std::to_string(Bytes);
}

std::string OutOfMemoryText(Language L) {
    return Say(L, txt::OutOfMemory, {ByteCountText(plat::CurrentLimits().MaxPixelBytes)});
}

// "JPEG ｴﾗｰ #41" with the codec's own words: "JPEG ｴﾗｰ #41: Empty input file".
std::string JpegErrorText(Language L, const std::string& Message) {
    std::string shown = PlatformText(L, Message);
    const auto hash = Message.rfind('#');
    int code = 0;
    if (hash == std::string::npos) return shown;
    const char* first = Message.data() + hash + 1;
    const char* last = Message.data() + Message.size();
    const auto [ptr, ec] = std::from_chars(first, last, code);
    if (ec != std::errc() || ptr != last) return shown;
    // Our own codes beside the codec's: the scan limit and the work budget.
    std::string words = code == 2000   ? Say(L, txt::TooManyScans, {plat::CurrentLimits().MaxScans})
                        : code == 2001 ? In(L, txt::OverWorkBudget)
                                       : jpegpic::CodecErrorText(code);
    return words.empty() ? shown : shown + ": " + words;
}

struct FailureInfo {
    std::string text;
    bool outOfMemory = false;
};

FailureInfo DescribeFailure(Language L, const std::exception_ptr& Error) {
    try {
        std::rethrow_exception(Error);
    } catch (const plat::EOutOfMemory&) {
        return {OutOfMemoryText(L), true};
    } catch (const std::bad_alloc&) {
        return {OutOfMemoryText(L), true};
    } catch (const jpegpic::EJPEG& e) {
        return {JpegErrorText(L, e.Message())};
    } catch (const plat::Exception& e) {
        if (e.Message() == plat::msg::SMemoryStreamError) return {OutOfMemoryText(L), true};
        if (e.Message().empty()) return {In(L, txt::Failed)};
        return {PlatformText(L, e.Message())};
    } catch (const std::exception& e) {
        return {*e.what() ? e.what() : In(L, txt::Failed)};
    } catch (...) {
        return {In(L, txt::Failed)};
    }
}

// ---------------------------------------------------------------- command line

bool ParseInt(const std::string& Value, int& Number) {
    const char* end = Value.data() + Value.size();
    const auto [ptr, ec] = std::from_chars(Value.data(), end, Number);
    return ec == std::errc() && ptr == end && !Value.empty();
}

std::string FileNamePart(const std::string& Path) {
    const auto slash = Path.rfind('/');
    return slash == std::string::npos ? Path : Path.substr(slash + 1);
}

std::string LowerAscii(std::string Value) {
    for (char& c : Value)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return Value;
}

std::optional<InputKind> KindOfName(const std::string& FileName) {
    const std::string ext = LowerAscii(plat::ExtractFileExt(FileName));
    if (ext == ".bmp" || ext == ".dib") return InputKind::Bmp;
    if (ext == ".jpg" || ext == ".jpeg" || ext == ".jpe" || ext == ".jfif") return InputKind::Jpeg;
    if (ext == ".ico") return InputKind::Icon;
    return std::nullopt;
}

const char* KindName(InputKind Kind) {
    switch (Kind) {
        case InputKind::Bmp: return "BMP";
        case InputKind::Jpeg: return "JPEG";
        case InputKind::Icon: return "ICO";
    }
    return "";
}

// ---------------------------------------------------------------- input and output

std::runtime_error Failure(Language L, const Text& T,
                           std::initializer_list<plat::FormatArg> Args = {}) {
    return std::runtime_error(Say(L, T, Args));
}

// Standard input to its end, refused once it passes the memory limit.
std::unique_ptr<plat::TStream> ReadStandardInput() {
    auto data = std::make_unique<plat::TMemoryStream>();
    const std::uint64_t limit = plat::CurrentLimits().MaxPixelBytes;
    std::vector<std::uint8_t> block(std::size_t{1} << 16);
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw plat::EReadError(plat::msg::SReadError);
        if (n == 0) break;
        if (static_cast<std::uint64_t>(data->GetSize()) + static_cast<std::uint64_t>(n) > limit)
            plat::OutOfMemoryError();
        data->WriteBuffer(block.data(), n);
    }
    data->SetPosition(0);
    return data;
}

// A named input: the file stream opens nothing but a regular file (or a link to one), without
// blocking on anything else; for that refusal the open error says why.
std::unique_ptr<plat::TStream> OpenNamedInput(const std::string& Name, Language L) {
    try {
        return std::make_unique<plat::TFileStream>(Name, plat::fmOpenRead);
    } catch (const plat::EFOpenError& e) {
        struct stat st {};
        if (::stat(Name.c_str(), &st) != 0 || S_ISREG(st.st_mode)) throw;
        throw std::runtime_error(PlatformText(L, e.Message()) + ": " + In(L, txt::NotRegular));
    }
}

// Rows a run-length picture's data reaches, by its end-of-line and delta codes; complete when it
// reaches its end-of-picture code or the last row.
std::int64_t RleRowsReached(const std::vector<std::uint8_t>& D, bool Four, std::int64_t Width,
                            std::int64_t Height) {
    std::int64_t x = 0, y = 0;
    std::size_t i = 0;
    while (i + 1 < D.size() && y < Height) {
        const std::uint8_t count = D[i], code = D[i + 1];
        i += 2;
        if (count > 0) {
            x += count;
        } else if (code == 0) {
            ++y;
            x = 0;
        } else if (code == 1) {
            return Height;
        } else if (code == 2) {
            if (i + 1 >= D.size()) break;
            x += D[i];
            y += D[i + 1];
            i += 2;
        } else {
            const std::size_t bytes = Four ? (code + 1u) / 2 : code;
            i += (bytes + 1) & ~std::size_t{1};
            if (i > D.size()) break;
            x += code;
        }
    }
    return y + (x >= Width ? 1 : 0);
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

// Rows a BMP file lacks (the reader shows them as 0), and its height; 0 rows when the file is
// complete or its layout is not one whose length follows from the header. Reads the stream.
std::pair<std::int64_t, std::int64_t> MissingBmpRows(plat::TStream& Stream) {
    // As the reader reads it: every header form, and the rows from where it takes them.
    const std::optional<plat::TBMPLayout> layout = plat::ReadBMPLayout(&Stream);
    if (!layout) return {0, 0};
    const std::int64_t fileSize = Stream.GetSize();
    const std::int64_t width = layout->Width, height = layout->Height, bits = layout->Bits;
    const std::uint32_t compression = layout->Compression;
    const std::int64_t offset = layout->DataPosition;
    if (width <= 0 || height <= 0 || bits <= 0 || bits > 32) return {0, 0};
    std::int64_t present;
    if (compression == 1 || compression == 2) {  // run-length data, 8 or 4 bits
        // As much as the reader takes: two bytes a pixel and an end-of-line a row at most.
        // (in floating point: the product of two 31-bit sizes may pass 2^63).
        const double most = 2.0 * static_cast<double>(width) * static_cast<double>(height) +
                            2.0 * static_cast<double>(height) + 2;
        const std::int64_t avail = fileSize - offset;
        const std::int64_t take =
            most < static_cast<double>(avail) ? static_cast<std::int64_t>(most) : avail;
        std::vector<std::uint8_t> data(static_cast<std::size_t>(take));
        Stream.SetPosition(offset);
        data.resize(static_cast<std::size_t>(
            Stream.Read(data.data(), static_cast<std::int64_t>(data.size()))));
        Stream.SetPosition(0);
        present = RleRowsReached(data, compression == 2, width, height);
    } else if (compression == 0 || compression == 3 || compression == 6) {
        present = (fileSize - offset) / ((width * bits + 31) / 32 * 4);
    } else {
        return {0, 0};
    }
    return {present >= height ? 0 : height - present, height};
}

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

void Save(plat::TGraphic& Graphic, const std::string& Output, std::ostream& StandardOutput) {
    if (Output != "-") {
        Graphic.SaveToFile(Output);
        return;
    }
    OutputStream out(StandardOutput);
    Graphic.SaveToStream(&out);
    StandardOutput.flush();
    if (!StandardOutput) throw plat::EWriteError(plat::msg::SWriteError);
}

// The whole JPEG→BMP path: the picture's decoded bitmap is handed over, not copied, and written
// in its BMP form.
void WriteJpegAsBmp(jpegpic::TJPEGImage& Jpeg, const std::string& Output, bool SpareCore,
                    std::ostream& StandardOutput) {
    if (Output != "-" && SpareCore)
        return jpegpic::SaveAsBMPWhileDecoding(Jpeg, Output);  // rows written as they decode
    plat::TBitmap bitmap;
    bitmap.Assign(&Jpeg);
    Save(bitmap, Output, StandardOutput);
}

void WriteAsJpeg(plat::TGraphic& Source, const std::string& Output, const Options& O,
                 std::ostream& StandardOutput) {
    jpegpic::TJPEGImage target;
    ApplyEncodeSettings(O, target);
    target.Assign(&Source);
    Save(target, Output, StandardOutput);
}

// The same for a BMP file's rows taken straight from the file.
void WriteRowsAsJpeg(plat::TBmpRowReader& Rows, const std::string& Output, const Options& O,
                     std::ostream& StandardOutput) {
    jpegpic::TJPEGImage target;
    ApplyEncodeSettings(O, target);
    target.EncodeRows(Rows.Width(), Rows.Height(), [&Rows](int Y) { return Rows.Row(Y); });
    Save(target, Output, StandardOutput);
}

// A file's identity, so that links and other spellings of one file compare equal.
using FileId = std::pair<dev_t, ino_t>;

std::optional<FileId> IdOfDescriptor(int Fd) {
    struct stat st {};
    if (::fstat(Fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

// ---------------------------------------------------------------- progress line

// Columns a UTF-8 text takes on a terminal: East Asian wide characters take two.
int DisplayWidth(std::uint32_t C) {
    if (C < 0x1100) return 1;
    const bool wide = C <= 0x115F || (C >= 0x2E80 && C <= 0xA4CF && C != 0x303F) ||
                      (C >= 0xAC00 && C <= 0xD7A3) || (C >= 0xF900 && C <= 0xFAFF) ||
                      (C >= 0xFE30 && C <= 0xFE4F) || (C >= 0xFF00 && C <= 0xFF60) ||
                      (C >= 0xFFE0 && C <= 0xFFE6) || (C >= 0x1F300 && C <= 0x1F64F) ||
                      (C >= 0x20000 && C <= 0x3FFFD);
    return wide ? 2 : 1;
}

struct Glyph {
    std::string bytes;
    int width;
};

std::vector<Glyph> Glyphs(const std::string& Value) {
    std::vector<Glyph> out;
    for (std::size_t i = 0; i < Value.size();) {
        const auto b = static_cast<unsigned char>(Value[i]);
        std::size_t n = b < 0x80         ? 1
                        : (b >> 5) == 6  ? 2
                        : (b >> 4) == 14 ? 3
                        : (b >> 3) == 30 ? 4
                                         : 1;
        if (i + n > Value.size()) n = 1;
        std::uint32_t c = n == 1 ? b : b & (0x7F >> n);
        for (std::size_t k = 1; k < n; ++k)
            c = c << 6 | (static_cast<unsigned char>(Value[i + k]) & 0x3F);
        // Control bytes would move the cursor: shown as "?".
        if (c < 0x20 || c == 0x7F) out.push_back({"?", 1});
        else out.push_back({Value.substr(i, n), DisplayWidth(c)});
        i += n;
    }
    return out;
}

// "[3/12] name", cut from the left of the name to fit in Columns - 1 columns, so that the line
// never wraps (a wrapped line cannot be cleared by returning to its start).
std::string ProgressLine(std::size_t Number, std::size_t Count, const std::string& Name,
                         int Columns) {
    const std::string prefix = "[" + std::to_string(Number) + "/" + std::to_string(Count) + "] ";
    const int room = std::max(Columns, 2) - 1 - static_cast<int>(prefix.size());
    if (room <= 0) return prefix.substr(0, static_cast<std::size_t>(std::max(Columns, 2) - 1));
    const std::vector<Glyph> glyphs = Glyphs(Name);
    int total = 0;
    for (const Glyph& g : glyphs) total += g.width;
    std::string shown;
    if (total <= room) {
        for (const Glyph& g : glyphs) shown += g.bytes;
        return prefix + shown;
    }
    int width = room >= 3 ? 3 : 0;  // "..."
    std::size_t first = glyphs.size();
    while (first > 0 && width + glyphs[first - 1].width <= room) width += glyphs[--first].width;
    shown = room >= 3 ? "..." : "";
    for (std::size_t k = first; k < glyphs.size(); ++k) shown += glyphs[k].bytes;
    return prefix + shown;
}

}  // namespace

Language MessageLanguage() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0') continue;
        return std::strncmp(value, "ja", 2) == 0 ? Language::Japanese : Language::English;
    }
    return Language::English;
}

std::string BadLimitVariableText(const std::string& Raw) {
    return Say(MessageLanguage(), txt::BadLimitVariable, {OneLine(Raw)});
}

std::string HelpText(Language L) {
    if (L == Language::Japanese) {
        return "使い方: picconv [ｵﾌﾟｼｮﾝ] INPUT... (-o OUTPUT | -d FOLDER --to bmp|jpg)\n"
               "BMP、JPEG、ｱｲｺﾝの画像を BMP か JPEG のﾌｧｲﾙに変換します。INPUT の形式は\n"
               "内容で判別します。\"-\" は標準入力を読み、\"-o -\" は標準出力に書きます。\n"
               "\n"
               "  -o OUTPUT        1 つの INPUT を OUTPUT に書く。形式は拡張子で決まる\n"
               "                   (.bmp .dib / .jpg .jpeg .jpe .jfif) か、--to で指定\n"
               "  -d FOLDER        各 INPUT を FOLDER/<名前>.<bmp|jpg> に書く。\n"
               "                   ﾌｫﾙﾀﾞがなければ作る\n"
               "  --to bmp|jpg     書く形式 (-d と -o - では必須)\n"
               "  -n, --no-clobber 既にある出力は残す (その入力はｽｷｯﾌﾟとして数える)\n"
               "  -j, --jobs N     N 個のﾌｧｲﾙを同時に変換する (既定: 使えるｺｱの数)\n"
               "  -q, --quiet      進行状況と集計を表示しない\n"
               "\n"
               "JPEG 入力の復号:\n"
               "  --scale 1|2|4|8  幅と高さを 1/N に縮小する\n"
               "  --gray           白黒で復号する (8 ﾋﾞｯﾄ、236 階調)。書く JPEG も白黒\n"
               "  --depth 8|24     ｶﾗｰ復号の画素のﾋﾞｯﾄ数 (8: 最大 236 色)\n"
               "  --fast           速度優先 (高速 DCT、固定ｶﾗｰｷｭｰﾌﾞ、組織的ﾃﾞｨｻﾞ)\n"
               "  --no-smoothing   不完全なﾌﾟﾛｸﾞﾚｯｼﾌﾞﾃﾞｰﾀをﾌﾞﾛｯｸ平滑化しない\n"
               "  --staged         ﾌﾟﾛｸﾞﾚｯｼﾌﾞ画像をﾋﾞｭｰｱと同じくｽｷｬﾝごとに復号する\n"
               "JPEG の書き込み:\n"
               "  --quality N      品質 1 から 100 (既定 90)\n"
               "  --progressive    ﾌﾟﾛｸﾞﾚｯｼﾌﾞ JPEG を書く\n"
               "  --reencode       JPEG 入力を復号して符号化し直す。--quality、--gray、\n"
               "                   --progressive、--scale、--depth でも符号化し直し、\n"
               "                   それ以外はﾊﾞｲﾄをそのままｺﾋﾟｰする\n"
               "その他:\n"
               "  --max-memory SIZE  1 枚の画像の画素とｺｰﾃﾞｯｸのﾒﾓﾘの上限 (ﾊﾞｲﾄ数。K、M、G\n"
               "                   を付けてもよい。既定 1G。PICVIEW_MAX_MEMORY でも指定)\n"
               "  --help           この説明を表示する\n"
               "  --version        ﾊﾞｰｼﾞｮﾝを表示する\n"
               "\n"
               "終了ｽﾃｰﾀｽ: 0 すべての INPUT を問題なく変換した。1 どれかが失敗した (ほかは\n"
               "書かれる) か、ｺﾏﾝﾄﾞ行が正しくない。2 すべて変換したが警告があった (ﾃﾞｰﾀが\n"
               "途中で切れている、壊れている、BMP の行がなく 0 として扱った)。\n"
               "ﾒｯｾｰｼﾞは日本語のﾛｹｰﾙ (LC_ALL、LC_MESSAGES、LANG) では日本語です。\n";
    }
    return "Usage: picconv [options] INPUT... (-o OUTPUT | -d FOLDER --to bmp|jpg)\n"
           "Converts BMP, JPEG and icon pictures into BMP or JPEG files. INPUT is known by\n"
           "its content; \"-\" reads standard input, and \"-o -\" writes standard output.\n"
           "\n"
           "  -o OUTPUT        write the one INPUT to OUTPUT; its extension picks the format\n"
           "                   (.bmp .dib / .jpg .jpeg .jpe .jfif), or --to does\n"
           "  -d FOLDER        write each INPUT to FOLDER/<its name>.<bmp|jpg>; the folder\n"
           "                   is created when missing\n"
           "  --to bmp|jpg     the format written (needed with -d and with -o -)\n"
           "  -n, --no-clobber keep outputs that exist (their inputs count as skipped)\n"
           "  -j, --jobs N     convert N files at a time (default: the usable cores)\n"
           "  -q, --quiet      no progress line and no summary\n"
           "\n"
           "Decoding a JPEG input:\n"
           "  --scale 1|2|4|8  reduce to 1/N of the width and height\n"
           "  --gray           decode in gray (8 bits, 236 levels); also encodes in gray\n"
           "  --depth 8|24     bits per pixel of a colour decode (8: at most 236 colours)\n"
           "  --fast           favour speed (fast DCT, fixed colour cube, ordered dither)\n"
           "  --no-smoothing   no block smoothing of incomplete progressive data\n"
           "  --staged         decode a progressive picture scan by scan, as the viewer does\n"
           "Writing a JPEG:\n"
           "  --quality N      quality 1 to 100 (default 90)\n"
           "  --progressive    write a progressive JPEG\n"
           "  --reencode       decode a JPEG input and encode it anew; a JPEG input is also\n"
           "                   re-encoded with --quality, --gray, --progressive, --scale or\n"
           "                   --depth, and otherwise copied byte for byte\n"
           "Other:\n"
           "  --max-memory SIZE  memory limit for one picture's pixels and for the codec\n"
           "                   (bytes, or with a K, M or G suffix; default 1G; also set by\n"
           "                   PICVIEW_MAX_MEMORY)\n"
           "  --help           show this text\n"
           "  --version        show the version\n"
           "\n"
           "Exit status: 0 when every INPUT converted cleanly; 1 when any failed (the others\n"
           "are still written) or the command line is wrong; 2 when all converted but some\n"
           "with warnings (data cut short or corrupt, missing rows shown as 0).\n"
           "Messages are in Japanese under a Japanese locale (LC_ALL, LC_MESSAGES, LANG).\n";
}

Options ParseArguments(const std::vector<std::string>& Args, Language L) {
    Options o;
    bool endOfOptions = false;
    auto usage = [L](const Text& T, std::initializer_list<plat::FormatArg> A = {}) {
        return UsageError(Say(L, T, A));
    };
    for (std::size_t i = 0; i < Args.size(); ++i) {
        std::string arg = Args[i];
        if (endOfOptions || arg.empty() || arg[0] != '-' || arg == "-") {
            o.Inputs.push_back(arg);
            continue;
        }
        if (arg == "--") {
            endOfOptions = true;
            continue;
        }
        // "--name=value" and "--name value" are the same, and "-j4" is "-j 4".
        std::optional<std::string> inlineValue;
        if (arg.starts_with("--")) {
            if (const auto eq = arg.find('='); eq != std::string::npos) {
                inlineValue = arg.substr(eq + 1);
                arg.resize(eq);
            }
        } else if (arg.starts_with("-j") && arg.size() > 2) {
            inlineValue = arg.substr(2);
            arg = "-j";
        }
        auto value = [&]() -> std::string {
            if (inlineValue) return *inlineValue;
            if (i + 1 >= Args.size()) throw usage(txt::NeedsValue, {arg});
            return Args[++i];
        };
        auto flag = [&](bool& Field) {
            if (inlineValue) throw usage(txt::TakesNoValue, {arg});
            Field = true;
        };

        if (arg == "--help" || arg == "-h") {
            flag(o.Help);
        } else if (arg == "--version") {
            flag(o.Version);
        } else if (arg == "-o") {
            if (!o.Output.empty()) throw usage(txt::GivenTwice, {"-o"});
            o.Output = value();
            if (o.Output.empty()) throw usage(txt::NeedsFileName);
        } else if (arg == "-d") {
            if (!o.Folder.empty()) throw usage(txt::GivenTwice, {"-d"});
            o.Folder = value();
            if (o.Folder.empty()) throw usage(txt::NeedsFolder);
        } else if (arg == "--to") {
            const std::string v = value();
            if (v == "bmp") o.To = OutputKind::Bmp;
            else if (v == "jpg") o.To = OutputKind::Jpg;
            else throw usage(txt::BadTo, {v});
        } else if (arg == "--scale") {
            const std::string v = value();
            int n = 0;
            if (!ParseInt(v, n) || (n != 1 && n != 2 && n != 4 && n != 8))
                throw usage(txt::BadScale, {v});
            o.Scale = n == 1   ? jpegpic::Ratio1to1
                      : n == 2 ? jpegpic::Ratio1to2
                      : n == 4 ? jpegpic::Ratio1to4
                               : jpegpic::Ratio1to8;
        } else if (arg == "--depth") {
            const std::string v = value();
            if (v == "8") o.Depth = jpegpic::Depth8;
            else if (v == "24") o.Depth = jpegpic::Depth24;
            else throw usage(txt::BadDepth, {v});
        } else if (arg == "--quality") {
            const std::string v = value();
            int n = 0;
            if (!ParseInt(v, n) || n < 1 || n > 100) throw usage(txt::BadQuality, {v});
            o.Quality = n;
        } else if (arg == "-j" || arg == "--jobs") {
            const std::string v = value();
            int n = 0;
            if (!ParseInt(v, n) || n < 1 || n > 1024) throw usage(txt::BadJobs, {v});
            o.Jobs = n;
        } else if (arg == "--max-memory") {
            const std::string v = value();
            std::uint64_t bytes = 0;
            if (!plat::ParseByteCount(v.c_str(), bytes)) throw usage(txt::BadMemory, {v});
            o.MaxMemory = bytes;
        } else if (arg == "-n" || arg == "--no-clobber") {
            flag(o.NoClobber);
        } else if (arg == "-q" || arg == "--quiet") {
            flag(o.Quiet);
        } else if (arg == "--gray") {
            flag(o.Gray);
        } else if (arg == "--fast") {
            flag(o.Fast);
        } else if (arg == "--no-smoothing") {
            flag(o.NoSmoothing);
        } else if (arg == "--staged") {
            flag(o.Staged);
        } else if (arg == "--progressive") {
            flag(o.Progressive);
        } else if (arg == "--reencode") {
            flag(o.Reencode);
        } else {
            throw usage(txt::UnknownOption, {arg});
        }
    }
    if (o.Help || o.Version) return o;

    if (o.Inputs.empty()) throw usage(txt::NoInput);
    if (std::count(o.Inputs.begin(), o.Inputs.end(), "-") > 1) throw usage(txt::StdinTwice);
    if (o.Output.empty() == o.Folder.empty()) throw usage(txt::OneDestination);
    if (!o.Output.empty()) {
        if (o.Inputs.size() > 1) throw usage(txt::OneInputForO);
        if (o.Output == "-") {
            if (!o.To) throw usage(txt::StdoutNeedsTo);
        } else if (const auto byName = KindOfOutput(o.Output); !byName) {
            if (!o.To) throw usage(txt::BadOutputExt, {o.Output});
        } else if (o.To && *o.To != *byName) {
            throw usage(txt::ToDisagrees, {*o.To == OutputKind::Bmp ? "bmp" : "jpg", o.Output});
        }
    } else {
        if (!o.To) throw usage(txt::DNeedsTo);
        if (std::find(o.Inputs.begin(), o.Inputs.end(), "-") != o.Inputs.end())
            throw usage(txt::StdinWithD);
    }
    return o;
}

void ApplyDecodeSettings(const Options& O, jpegpic::TJPEGImage& Picture) {
    if (O.Scale) Picture.SetScaleRatio(*O.Scale);
    if (O.Gray) Picture.SetGrayscaleMode(true);
    if (O.Depth) Picture.OutputDepth = *O.Depth;
    if (O.Fast) Picture.SpeedMode = jpegpic::FavorSpeed;
    if (O.NoSmoothing) Picture.BlockSmoothing = false;
    if (O.Staged) Picture.StagedDisplay = true;
}

void ApplyEncodeSettings(const Options& O, jpegpic::TJPEGImage& Picture) {
    if (O.Quality) Picture.EncodeQuality = static_cast<std::uint8_t>(*O.Quality);
    if (O.Gray) Picture.SetGrayscaleMode(true);
    if (O.Progressive) Picture.MultiScan = true;
}

bool Reencodes(const Options& O) {
    return O.Reencode || O.Quality || O.Gray || O.Progressive || O.Scale || O.Depth;
}

std::optional<OutputKind> KindOfOutput(const std::string& FileName) {
    switch (KindOfName(FileName).value_or(InputKind::Icon)) {
        case InputKind::Bmp: return OutputKind::Bmp;
        case InputKind::Jpeg: return OutputKind::Jpg;
        case InputKind::Icon: return std::nullopt;
    }
    return std::nullopt;
}

std::optional<InputKind> KindOfContent(const std::uint8_t* Head, std::size_t Size) {
    if (Size >= 2 && Head[0] == 'B' && Head[1] == 'M') return InputKind::Bmp;
    if (Size >= 2 && Head[0] == 0xFF && Head[1] == 0xD8)
        return InputKind::Jpeg;  // the codec's own test
    if (Size >= 6 && Head[0] == 0 && Head[1] == 0 && Head[2] == 1 && Head[3] == 0 &&
        (Head[4] | Head[5]) != 0)
        return InputKind::Icon;
    return std::nullopt;
}

std::string OutputInFolder(const std::string& Folder, const std::string& Input, OutputKind Kind) {
    const std::string name = FileNamePart(Input);
    std::string stem = name.substr(0, name.size() - plat::ExtractFileExt(name).size());
    if (stem.empty()) stem = name;  // ".jpg" alone: keep it whole rather than make a hidden ".bmp"
    std::string folder = Folder;
    if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return (folder == "/" ? "" : folder) + "/" + stem + (Kind == OutputKind::Bmp ? ".bmp" : ".jpg");
}

std::vector<std::string> ConvertFile(const std::string& Input, const std::string& Output,
                                     OutputKind Kind, const Options& O,
                                     std::ostream& StandardOutput, Language L) {
    std::vector<std::string> warnings;
    (void)jpegpic::TakeCodecWarnings();  // none left from an earlier file on this thread

    std::unique_ptr<plat::TStream> stream =
        Input == "-" ? ReadStandardInput() : OpenNamedInput(Input, L);
    const std::int64_t size = stream->GetSize();
    if (size <= 0) throw Failure(L, txt::NothingToConvert);
    std::uint8_t head[64] = {};
    const auto headSize =
        static_cast<std::size_t>(stream->Read(head, static_cast<std::int64_t>(sizeof head)));
    stream->SetPosition(0);

    const std::optional<InputKind> byContent = KindOfContent(head, headSize);
    const std::optional<InputKind> byName = Input == "-" ? std::nullopt : KindOfName(Input);
    // Content the three readers do not recognise goes to the one its name picks, for that reader's
    // own error.
    const std::optional<InputKind> kind = byContent ? byContent : byName;
    if (!kind) throw Failure(L, txt::UnknownContent);
    if (!byContent) {
        // That reader refuses the data by its first bytes: hand it only those, not a file of any
        // size.
        auto first = std::make_unique<plat::TMemoryStream>();
        first->WriteBuffer(head, static_cast<std::int64_t>(headSize));
        first->SetPosition(0);
        stream = std::move(first);
    }
    if (byContent && byName && *byContent != *byName)
        warnings.push_back(
            Say(L, txt::ContentDiffers, {KindName(*byContent), plat::ExtractFileExt(Input)}));

    if (*kind == InputKind::Jpeg) {
        jpegpic::TJPEGImage jpeg;
        // A file's bytes come in while the first ones decode (a read of the whole file into fresh
        // memory costs about as much as a reduced decode's kernel work); the file stays open
        // till then, and every reader of the bytes waits for those it takes.
        std::optional<plat::TReadAheadStream> ahead;
        if (auto* file = dynamic_cast<plat::THandleStream*>(stream.get()))
            ahead.emplace(file->Handle());
        jpeg.LoadFromStream(ahead ? &*ahead : stream.get());
        if (!ahead) stream.reset();
        if (jpeg.Empty()) throw Failure(L, txt::NothingToConvert);
        ApplyDecodeSettings(O, jpeg);
        if (Kind == OutputKind::Bmp) {
            WriteJpegAsBmp(jpeg, Output, O.SpareCore, StandardOutput);
        } else if (Reencodes(O)) {
            plat::TBitmap decoded;
            decoded.Assign(&jpeg);
            WriteAsJpeg(decoded, Output, O, StandardOutput);
        } else {
            WriteAsJpeg(jpeg, Output, O,
                        StandardOutput);  // its bytes, shared and written unchanged
        }
    } else {
        plat::TBitmap bitmap;
        if (*kind == InputKind::Bmp) {
            const auto [missing, height] = MissingBmpRows(*stream);
            // A plain file's rows go to the encoder a piece at a time: a picture of any size
            // costs a megabyte, not memory of its size made, cleared and filled first.
            const std::optional<plat::TBMPLayout> layout =
                Kind == OutputKind::Jpg ? StreamedLayout(*stream) : std::nullopt;
            if (auto* file = layout ? dynamic_cast<plat::THandleStream*>(stream.get()) : nullptr) {
                plat::TBmpRowReader rows(file->Handle(), *layout);
                if (missing > 0) warnings.push_back(Say(L, txt::RowsMissing, {missing, height}));
                WriteRowsAsJpeg(rows, Output, O, StandardOutput);
                for (std::string& w : jpegpic::TakeCodecWarnings())
                    warnings.push_back(std::move(w));
                return warnings;
            }
            bitmap.LoadFromStream(stream.get());
            if (missing > 0 && !bitmap.Empty())
                warnings.push_back(Say(L, txt::RowsMissing, {missing, height}));
        } else {
            // An icon converts through its 32-bit bitmap, as the window shows it.
            plat::TIcon icon;
            icon.LoadFromStream(stream.get());
            if (icon.LargerEntryUnreadable())
                warnings.push_back(
                    Say(L, txt::IconEntryStandsIn, {icon.GetWidth(), icon.GetHeight()}));
            bitmap.Assign(const_cast<plat::TBitmap*>(&icon.Image()));
        }
        stream.reset();
        if (bitmap.Empty()) throw Failure(L, txt::NothingToConvert);
        if (Kind == OutputKind::Bmp) Save(bitmap, Output, StandardOutput);
        else WriteAsJpeg(bitmap, Output, O, StandardOutput);
    }
    for (std::string& w : jpegpic::TakeCodecWarnings()) warnings.push_back(std::move(w));
    return warnings;
}

// ---------------------------------------------------------------- the batch

namespace {

enum class Outcome { Converted, Failed, Skipped };

struct Job {
    std::string input;
    std::string output;
    OutputKind kind = OutputKind::Bmp;
    std::string refusal;  // known before any work: the output is taken
};

struct Result {
    Outcome outcome = Outcome::Failed;
    std::vector<std::string> warnings;
    FailureInfo failure;
};

// Err and the counts, shared by the workers; every line is written whole under the lock.
class Reporter {
public:
    Reporter(std::ostream& Err, Language L, bool Progress, int Columns, std::size_t Count)
        : err_(Err), lang_(L), progress_(Progress), columns_(Columns), count_(Count) {}

    void Started(const std::string& Name) {
        std::lock_guard guard(lock_);
        ++started_;
        if (progress_)
            err_ << kClearLine << ProgressLine(started_, count_, Name, columns_) << std::flush;
    }

    void Finished(const std::string& Name, const Result& R) {
        std::lock_guard guard(lock_);
        switch (R.outcome) {
            case Outcome::Converted: ++converted_; break;
            case Outcome::Failed: ++failed_; break;
            case Outcome::Skipped: ++skipped_; break;
        }
        if (!R.warnings.empty()) ++warned_;
        if (R.warnings.empty() && R.outcome != Outcome::Failed) return;
        std::string lines;
        for (const std::string& w : R.warnings)
            lines += "picconv: " + Name + ": " + OneLine(Say(lang_, txt::Warning, {w})) + "\n";
        if (R.outcome == Outcome::Failed)
            lines += "picconv: " + Name + ": " + OneLine(R.failure.text) + "\n";
        if (progress_) err_ << kClearLine;
        err_ << lines << std::flush;
    }

    void End(bool Summary) {
        std::lock_guard guard(lock_);
        if (progress_) err_ << kClearLine;
        if (Summary) {
            err_ << Say(lang_, txt::Summary,
                        {std::int64_t(converted_), std::int64_t(failed_), std::int64_t(skipped_)});
            if (warned_ > 0) err_ << Say(lang_, txt::SummaryWarnings, {std::int64_t(warned_)});
            err_ << "\n";
        }
        err_ << std::flush;
    }

    int Status() const { return failed_ > 0 ? 1 : warned_ > 0 ? 2 : 0; }

private:
    static constexpr const char* kClearLine = "\r\033[K";
    std::mutex lock_;
    std::ostream& err_;
    Language lang_;
    bool progress_;
    int columns_;
    std::size_t count_;
    std::size_t started_ = 0, converted_ = 0, failed_ = 0, skipped_ = 0, warned_ = 0;
};

}  // namespace

int Run(const std::vector<std::string>& Args, std::ostream& Out, std::ostream& Err,
        bool ShowProgress, int Columns) {
    const Language lang = MessageLanguage();
    Options o;
    try {
        o = ParseArguments(Args, lang);
    } catch (const UsageError& e) {
        Err << "picconv: " << OneLine(e.what()) << "\n" << In(lang, txt::TryHelp) << "\n";
        return 1;
    }
    if (o.Help) {
        Out << HelpText(lang);
        return 0;
    }
    if (o.Version) {
        Out << "picconv " PICCONV_VERSION "\n";
        return 0;
    }
    if (o.MaxMemory) plat::SetMemoryLimit(*o.MaxMemory);

    if (!o.Folder.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(o.Folder, ec);
        if (ec || !std::filesystem::is_directory(o.Folder)) {
            const std::string why = ec ? ec.message() : std::string(std::strerror(ENOTDIR));
            Err << "picconv: " << OneLine(Say(lang, txt::CannotMakeFolder, {o.Folder, why}))
                << "\n";
            return 1;
        }
    }

    // Every input's identity, read or not: no output may replace one of them. And the size of a
    // named one, for the order several workers take them in.
    std::set<FileId> inputs;
    std::vector<std::int64_t> sizes;
    for (const std::string& input : o.Inputs) {
        struct stat st {};
        const bool named = input != "-";
        const bool regular =
            (named ? ::stat(input.c_str(), &st) : ::fstat(STDIN_FILENO, &st)) == 0 &&
            S_ISREG(st.st_mode);
        if (regular) inputs.insert(FileId{st.st_dev, st.st_ino});
        sizes.push_back(regular && named ? st.st_size : 0);
    }

    // The plan, made before any work so that the first of two inputs of one output name wins
    // whatever order the workers take them in.
    std::vector<Job> jobs;
    std::map<std::string, std::string> written;  // output -> the input it comes from
    for (const std::string& input : o.Inputs) {
        Job job;
        job.input = input;
        if (o.Output.empty()) {
            job.output = OutputInFolder(o.Folder, input, *o.To);
            job.kind = *o.To;
            std::error_code ec;
            std::string key = std::filesystem::weakly_canonical(job.output, ec).string();
            if (ec) key = job.output;
            const auto [it, fresh] = written.emplace(key, input);
            if (!fresh) job.refusal = Say(lang, txt::WrittenFrom, {job.output, it->second});
        } else {
            job.output = o.Output;
            job.kind = o.To ? *o.To : *KindOfOutput(o.Output);
        }
        jobs.push_back(std::move(job));
    }

    const bool batch = o.Inputs.size() > 1;
    Reporter reporter(Err, lang, ShowProgress && batch && !o.Quiet, Columns, jobs.size());
    const int workers = static_cast<int>(std::min<std::size_t>(
        static_cast<std::size_t>(o.Jobs ? *o.Jobs : plat::UsableCores()), jobs.size()));
    o.SpareCore = workers < plat::UsableCores();
    // A decode in strips shares the cores the workers leave.
    jpegpic::SetDecodeThreads(std::max(1, plat::UsableCores() / std::max(1, workers)));

    auto convert = [&](const Job& job) {
        Result r;
        if (job.output == "-") {
            if (const auto id = IdOfDescriptor(STDOUT_FILENO); id && inputs.count(*id)) {
                r.failure.text = Say(lang, txt::IsAnInput, {In(lang, txt::StandardOutput)});
                return r;
            }
        } else {
            struct stat st {};
            if (::stat(job.output.c_str(), &st) == 0) {
                if (inputs.count(FileId{st.st_dev, st.st_ino})) {
                    r.failure.text = Say(lang, txt::IsAnInput, {job.output});
                    return r;
                }
                if (!job.refusal.empty()) {
                    r.failure.text = job.refusal;
                    return r;
                }
                if (o.NoClobber) {
                    r.outcome = Outcome::Skipped;
                    return r;
                }
                if (!S_ISREG(st.st_mode)) {
                    r.failure.text = PlatformText(
                        lang,
                        plat::Format(plat::msg::SFCreateError, {plat::ExpandFileName(job.output)}));
                    return r;
                }
            } else if (o.NoClobber) {
                struct stat link {};
                if (::lstat(job.output.c_str(), &link) ==
                    0) {  // a dangling link is an output that exists
                    r.outcome = Outcome::Skipped;
                    return r;
                }
            }
        }
        if (!job.refusal.empty()) {
            r.failure.text = job.refusal;
            return r;
        }
        try {
            r.warnings = ConvertFile(job.input, job.output, job.kind, o, Out, lang);
            r.outcome = Outcome::Converted;
        } catch (...) {
            r.failure = DescribeFailure(lang, std::current_exception());
        }
        return r;
    };
    auto shownName = [&](const Job& job) {
        return job.input == "-" ? std::string(In(lang, txt::StandardInput)) : OneLine(job.input);
    };

    // Several workers take the largest files first, so that the batch does not end with one
    // large file converting while the other workers sit idle; one takes them in their order.
    std::vector<std::size_t> order(jobs.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    if (workers > 1) {
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return sizes[a] > sizes[b]; });
    }

    // While each worker converts a file, the kernel reads in the one it or another takes next: on a
    // cold disk every worker would otherwise wait for its next file's first bytes, and more so
    // while the disk is busy with the outputs written before. The first files are taken at once.
    std::atomic<std::size_t> hinted{static_cast<std::size_t>(workers)};
    auto hintAhead = [&](std::size_t Taken) {
        const std::size_t until =
            std::min(jobs.size(), Taken + 1 + static_cast<std::size_t>(workers));
        for (std::size_t h = hinted.load(); h < until;) {
            if (!hinted.compare_exchange_weak(h, h + 1)) continue;
            const std::size_t i = order[h];
            if (sizes[i] > 0 && jobs[i].refusal.empty()) plat::HintRead(jobs[i].input, sizes[i]);
            ++h;
        }
    };

    std::vector<std::size_t> retry;  // out of memory beside other workers: tried again alone
    std::mutex retryLock;
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (;;) {
            const std::size_t taken = next.fetch_add(1);
            if (taken >= jobs.size()) return;
            hintAhead(taken);
            const std::size_t i = order[taken];
            reporter.Started(shownName(jobs[i]));
            Result r = convert(jobs[i]);
            // Beside other workers the memory may have been theirs: only a failure alone counts.
            if (r.outcome == Outcome::Failed && r.failure.outOfMemory && workers > 1) {
                std::lock_guard guard(retryLock);
                retry.push_back(i);
                continue;
            }
            reporter.Finished(shownName(jobs[i]), r);
        }
    };
    if (workers <= 1) {
        work();
    } else {
        std::vector<std::thread> pool;
        pool.reserve(static_cast<std::size_t>(workers));
        for (int k = 0; k < workers; ++k) {
            try {
                pool.emplace_back(work);
            } catch (const std::system_error&) {
                break;  // no more threads to be had: the ones running share the files
            }
        }
        if (pool.empty()) work();
        for (std::thread& t : pool) t.join();
        std::sort(retry.begin(), retry.end());
        for (const std::size_t i : retry) reporter.Finished(shownName(jobs[i]), convert(jobs[i]));
    }
    reporter.End(batch && !o.Quiet);
    return reporter.Status();
}

}  // namespace picconv
