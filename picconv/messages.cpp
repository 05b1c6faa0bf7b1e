/*
 * Builds the texts picconv shows, in English or Japanese: the help, the reasons for failures, and
 * the platform's and codec's own errors. Platform messages arrive as finished Japanese sentences,
 * so the English comes from matching a sentence against its pattern, lifting out the fields and
 * filling them into the English pattern. DescribeFailure sorts an exception by its type and sends
 * it down that path, to the memory text or to the JPEG text; the last two also read the current
 * limits and this thread's last work refusal. Whatever names formats or extensions is put together
 * from the OutputFormats table, so a new row appears there by itself.
 */
#include "picconv/messages.h"

#include <langinfo.h>
#include <locale.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>

#include "jpeg_picture/codec_text.h"
#include "jpeg_picture/jconsts.h"
#include "jpeg_picture/jpeg.h"
#include "picconv/formats.h"
#include "platform/exceptions.h"
#include "platform/limits.h"

namespace picconv {

namespace {

// The help, with the formats' words, names and extensions as fields (HelpText fills them in).
constexpr Text kHelp{
    "Usage: picconv [options] INPUT... (-o OUTPUT | -d FOLDER --to %s)\n"
    "Converts BMP, JPEG and icon pictures into %s files. INPUT is known by\n"
    "its content; \"-\" reads standard input, and \"-o -\" writes standard output.\n"
    "\n"
    "  -o OUTPUT        write the one INPUT to OUTPUT; its extension picks the format\n"
    "                   (%s), or --to does\n"
    "  -d FOLDER        write each INPUT to FOLDER/<its name>.<%s>; the folder\n"
    "                   is created when missing\n"
    "  %sthe format written (needed with -d and with -o -)\n"
    "  -n, --no-clobber keep outputs that exist (their inputs count as skipped)\n"
    "  -j, --jobs N     convert N files at a time (default: the usable cores)\n"
    "  -q, --quiet      no progress line and no summary\n"
    "  -r, --recursive  convert the pictures below each folder INPUT into the same\n"
    "                   tree under -d (following no link out of the folder)\n"
    "  --files-from FILE  more INPUTs from FILE (\"-\": standard input), one a line\n"
    "  -0, --null       the names of --files-from end in NUL bytes (find -print0)\n"
    "\n"
    "Decoding a JPEG input (an option that does nothing for the input or the output\n"
    "is refused):\n"
    "  --scale 1|2|4|8  reduce to 1/N of the width and height (a BMP or icon input\n"
    "                   too, when written as JPEG: the mean of each N x N block)\n"
    "  --gray           decode in gray (8 bits, 236 levels); also encodes in gray\n"
    "  --depth 8|24     bits per pixel of a colour decode (8: at most 236 colours)\n"
    "  --fast           favour speed (fast DCT, fixed colour cube, ordered dither)\n"
    "  --no-smoothing   no block smoothing of incomplete progressive data\n"
    "  --staged         decode a progressive picture scan by scan, as the viewer does\n"
    "Writing a JPEG:\n"
    "  --quality N      quality 1 to 100 (default 90)\n"
    "  --progressive    write a progressive JPEG\n"
    "  --reencode       decode a JPEG input and encode it anew; a JPEG input is also\n"
    "                   re-encoded with --quality, --gray, --progressive or --scale,\n"
    "                   and otherwise copied byte for byte\n"
    "  --strip          leave out a JPEG input's metadata (EXIF, XMP, ICC profile,\n"
    "                   IPTC, comments), which are otherwise kept when re-encoding\n"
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
    "Messages are in Japanese under a Japanese locale (LC_ALL, LC_MESSAGES, LANG).\n",
    "使い方: picconv [ｵﾌﾟｼｮﾝ] INPUT... (-o OUTPUT | -d FOLDER --to %s)\n"
    "BMP、JPEG、ｱｲｺﾝの画像を %s のﾌｧｲﾙに変換します。INPUT の形式は\n"
    "内容で判別します。\"-\" は標準入力を読み、\"-o -\" は標準出力に書きます。\n"
    "\n"
    "  -o OUTPUT        1 つの INPUT を OUTPUT に書く。形式は拡張子で決まる\n"
    "                   (%s) か、--to で指定\n"
    "  -d FOLDER        各 INPUT を FOLDER/<名前>.<%s> に書く。\n"
    "                   ﾌｫﾙﾀﾞがなければ作る\n"
    "  %s書く形式 (-d と -o - では必須)\n"
    "  -n, --no-clobber 既にある出力は残す (その入力はｽｷｯﾌﾟとして数える)\n"
    "  -j, --jobs N     N 個のﾌｧｲﾙを同時に変換する (既定: 使えるｺｱの数)\n"
    "  -q, --quiet      進行状況と集計を表示しない\n"
    "  -r, --recursive  ﾌｫﾙﾀﾞの INPUT の下の画像を -d の下に同じ構成で書く\n"
    "                   (ﾌｫﾙﾀﾞの外へのﾘﾝｸはたどらない)\n"
    "  --files-from FILE  INPUT を FILE (\"-\" は標準入力) から 1 行に 1 つ読む\n"
    "  -0, --null       --files-from の名前は NUL ﾊﾞｲﾄで終わる (find -print0)\n"
    "\n"
    "JPEG 入力の復号 (入力や出力に効果のないｵﾌﾟｼｮﾝはｴﾗｰになる):\n"
    "  --scale 1|2|4|8  幅と高さを 1/N に縮小する (JPEG に書く BMP とｱｲｺﾝも、\n"
    "                   N x N 画素の平均で縮小する)\n"
    "  --gray           白黒で復号する (8 ﾋﾞｯﾄ、236 階調)。書く JPEG も白黒\n"
    "  --depth 8|24     ｶﾗｰ復号の画素のﾋﾞｯﾄ数 (8: 最大 236 色)\n"
    "  --fast           速度優先 (高速 DCT、固定ｶﾗｰｷｭｰﾌﾞ、組織的ﾃﾞｨｻﾞ)\n"
    "  --no-smoothing   不完全なﾌﾟﾛｸﾞﾚｯｼﾌﾞﾃﾞｰﾀをﾌﾞﾛｯｸ平滑化しない\n"
    "  --staged         ﾌﾟﾛｸﾞﾚｯｼﾌﾞ画像をﾋﾞｭｰｱと同じくｽｷｬﾝごとに復号する\n"
    "JPEG の書き込み:\n"
    "  --quality N      品質 1 から 100 (既定 90)\n"
    "  --progressive    ﾌﾟﾛｸﾞﾚｯｼﾌﾞ JPEG を書く\n"
    "  --reencode       JPEG 入力を復号して符号化し直す。--quality、--gray、\n"
    "                   --progressive、--scale でも符号化し直し、\n"
    "                   それ以外はﾊﾞｲﾄをそのままｺﾋﾟｰする\n"
    "  --strip          JPEG 入力のﾒﾀﾃﾞｰﾀ (EXIF、XMP、ICC ﾌﾟﾛﾌｧｲﾙ、IPTC、\n"
    "                   ｺﾒﾝﾄ) を書かない (符号化し直すときも既定では残す)\n"
    "その他:\n"
    "  --max-memory SIZE  1 枚の画像の画素とｺｰﾃﾞｯｸのﾒﾓﾘの上限 (ﾊﾞｲﾄ数。K、M、G\n"
    "                   を付けてもよい。既定 1G。PICVIEW_MAX_MEMORY でも指定)\n"
    "  --help           この説明を表示する\n"
    "  --version        ﾊﾞｰｼﾞｮﾝを表示する\n"
    "\n"
    "終了ｽﾃｰﾀｽ: 0 すべての INPUT を問題なく変換した。1 どれかが失敗した (ほかは\n"
    "書かれる) か、ｺﾏﾝﾄﾞ行が正しくない。2 すべて変換したが警告があった (ﾃﾞｰﾀが\n"
    "途中で切れている、壊れている、BMP の行がなく 0 として扱った)。\n"
    "ﾒｯｾｰｼﾞは日本語のﾛｹｰﾙ (LC_ALL、LC_MESSAGES、LANG) では日本語です。\n"};

// The platform's messages, Japanese by design, in English: each pattern with its fields.
struct Translation {
    // The pattern the platform fills in, used here in reverse to recognise its messages.
    const char* ja;
    // Its fields are filled by position, so they must come in the same order as in ja.
    const char* en;
};
// Tried from the top, and the first match wins: a pattern loose enough to fit another row's
// messages has to stand below that row.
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
    // The literal text between the fields: "a %s b %s" gives "a ", " b " and "". N fields give N +
    // 1 pieces, some perhaps empty, and a pattern without fields gives one.
    std::vector<std::string> pieces{""};
    for (std::size_t i = 0; i < Pattern.size(); ++i) {
        // Any other percent sign, one at the very end included, is literal text.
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
    // The caller uses one vector for many patterns. When the result is false it may hold old
    // fields or those of a half match, so read it only after true.
    Fields.clear();
    for (std::size_t k = 1; k < pieces.size(); ++k) {
        const bool last = k + 1 == pieces.size();
        std::size_t next;
        if (last) {
            // The size test keeps the last piece from overlapping text already matched. For
            // "ab%sbc" the message "abc" starts and ends rightly, but 3 < 2 + 2: without the test
            // next would be 1, below at = 2, and the length next - at would wrap round.
            if (Message.size() < at + pieces[k].size() || !Message.ends_with(pieces[k]))
                return false;
            // The last field runs up to the closing piece, so it may itself contain that piece's
            // text.
            next = Message.size() - pieces[k].size();
        } else {
            // A field before another one ends at the first place the following piece occurs. Two
            // fields with nothing between them cannot be told apart, so such a pattern matches
            // nothing.
            next = pieces[k].empty() ? std::string::npos : Message.find(pieces[k], at);
            if (next == std::string::npos) return false;
        }
        Fields.push_back(Message.substr(at, next - at));
        at = next + pieces[k].size();
    }
    // With fields, the last piece has already been tied to the end of the message. Without any,
    // only the beginning has been compared, so the lengths must agree too.
    return pieces.size() > 1 || Message.size() == at;
}

}  // namespace

// Japanese messages go through untouched. For English the rows are tried in turn, and a message
// that fits none is returned as it came rather than lost.
std::string PlatformText(Language L, const std::string& Message) {
    if (L == Language::Japanese) return Message;
    std::vector<std::string> fields;
    for (const Translation& t : kPlatformTexts) {
        if (!MatchPattern(t.ja, Message, fields)) continue;
        std::string out;
        std::size_t next = 0;
        // Walks the English pattern, not the growing result, so a "%s" inside a field, from a file
        // name for instance, is copied as it is and not filled again.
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

namespace {

// Gives the largest unit that divides the count exactly, so nothing is rounded: 1073741824 is
// "1G", 1610612736 is "1536M" and 1500 stays "1500". The test against the unit keeps 0 from
// becoming "0G".
std::string ByteCountText(std::uint64_t Bytes) {
    for (const auto& [shift, suffix] :
         {std::pair{30, "G"}, std::pair{20, "M"}, std::pair{10, "K"}}) {
        const std::uint64_t unit = std::uint64_t{1} << shift;
        if (Bytes >= unit && Bytes % unit == 0) return std::to_string(Bytes / unit) + suffix;
    }
    return std::to_string(Bytes);
}

// Names the limit in force when the text is made, so a changed limit shows in it.
std::string OutOfMemoryText(Language L) {
    return Say(L, txt::OutOfMemory, {ByteCountText(plat::CurrentLimits().MaxPixelBytes)});
}

// What the work budget refused on this thread, and why.
std::string WorkRefusalText(Language L) {
    // The record belongs to the thread, so this has to run on the thread whose work was refused;
    // another one would report its own refusal or none.
    const jpegpic::WorkRefusalInfo r = jpegpic::LastWorkRefusal();
    const std::int64_t w = r.Width, h = r.Height;
    switch (r.Reason) {
        case jpegpic::TWorkRefusal::ScanWork:
            return Say(L, txt::OverScanWork, {w, h, std::int64_t{jpegpic::kScanWorkPlainDecodes}});
        case jpegpic::TWorkRefusal::ScansSendNothingNew: return In(L, txt::ScansSendNothingNew);
        case jpegpic::TWorkRefusal::OutputPasses: return In(L, txt::OverOutputPasses);
        case jpegpic::TWorkRefusal::NoPictureData: return Say(L, txt::NoPictureData, {w, h});
        case jpegpic::TWorkRefusal::ReducedView:
            return Say(L, txt::ReducedViewTooLarge,
                       {w, h, ByteCountText(plat::CurrentLimits().MaxPixelBytes)});
        // No default here, so that a compiler can warn of a reason without a case. None gets the
        // general text below.
        case jpegpic::TWorkRefusal::None: break;
    }
    return In(L, txt::OverWorkBudget);
}

// "JPEG ｴﾗｰ #41" with the codec's own words: "JPEG ｴﾗｰ #41: Empty input file".
std::string JpegErrorText(Language L, const std::string& Message) {
    std::string shown = PlatformText(L, Message);
    // The code is read from the untranslated message, after its last '#'; without one there is
    // nothing to look up.
    const auto hash = Message.rfind('#');
    int code = 0;
    if (hash == std::string::npos) return shown;
    const char* first = Message.data() + hash + 1;
    const char* last = Message.data() + Message.size();
    const auto [ptr, ec] = std::from_chars(first, last, code);
    // The rest of the message must be the number and nothing else: "#41" gives 41, while "#41x" or
    // a number too large for int leaves the message without added words.
    if (ec != std::errc() || ptr != last) return shown;
    // Our own codes beside the codec's: the scan limit and the work budget.
    std::string words = code == jpegpic::kTooManyScansCode
                            ? Say(L, txt::TooManyScans, {plat::CurrentLimits().MaxScans})
                        : code == jpegpic::kOverWorkBudgetCode ? WorkRefusalText(L)
                                                               : jpegpic::CodecErrorText(code);
    // A code that has no words is shown by its number alone.
    return words.empty() ? shown : shown + ": " + words;
}

// The separator is added only once the result holds text, so empty parts at the front leave no
// separator behind.
std::string Joined(std::string_view Separator, const std::vector<std::string>& Parts) {
    std::string out;
    for (const std::string& p : Parts) out += (out.empty() ? "" : std::string(Separator)) + p;
    return out;
}

// The formats' words, names or first extensions (without the dot), each after Prefix.
std::vector<std::string> FormatFields(std::string_view Prefix,
                                      std::string_view OutputFormat::*Field) {
    // Field is a pointer to a member, so the same loop serves Word and Name.
    std::vector<std::string> out;
    for (const OutputFormat& f : OutputFormats())
        out.push_back(std::string(Prefix) + std::string(f.*Field));
    return out;
}

// The extension -d gives each format's files, without its dot (".bmp" gives "bmp"). Each format
// must therefore have at least one extension, and each must start with a dot.
std::vector<std::string> WrittenExtensions() {
    std::vector<std::string> out;
    for (const OutputFormat& f : OutputFormats())
        out.push_back(std::string(f.Extensions[0].substr(1)));
    return out;
}

// Text in a help line's option column, padded to where the descriptions start.
std::string OptionColumn(std::string Text) {
    // The blank comes first, so an option too long for the column is still parted from its
    // description. A 12-character option is padded to 17, which after the two blanks the help line
    // starts with puts the description at the same column as its neighbours.
    Text += ' ';
    if (Text.size() < 17) Text.resize(17, ' ');
    return Text;
}

}  // namespace

// The first variable that is set and not empty decides, even when it is not Japanese: LC_ALL=C
// with LANG=ja_JP.UTF-8 gives English. Only the first two letters count, so the locale need not be
// installed.
Language MessageLanguage() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0') continue;
        return std::strncmp(value, "ja", 2) == 0 ? Language::Japanese : Language::English;
    }
    return Language::English;
}

const char* In(Language L, const Text& T) { return L == Language::Japanese ? T.ja : T.en; }

// One argument list serves both languages, so both texts of T must take the same fields in the
// same order.
std::string Say(Language L, const Text& T, std::initializer_list<plat::FormatArg> Args) {
    return plat::Format(In(L, T), Args);
}

// Returns the exception and leaves the throw to the caller, where the compiler can see that the
// path ends.
std::runtime_error Failure(Language L, const Text& T, std::initializer_list<plat::FormatArg> Args) {
    return std::runtime_error(Say(L, T, Args));
}

// Keeps a name with a line end or an escape in it from breaking up the message line. The cast
// matters: where char is signed, the bytes of UTF-8 text are negative and would all turn into '?'.
std::string OneLine(std::string Text) {
    for (char& c : Text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return Text;
}

// No choice gives an empty text and one gives itself; three give "a, b or c". Japanese has one
// form for two choices and another for more.
std::string Alternatives(Language L, const std::vector<std::string>& Choices) {
    if (Choices.size() < 2) return Joined("", Choices);
    if (L == Language::Japanese)
        return Choices.size() == 2 ? Choices[0] + " か " + Choices[1]
                                   : Joined("、", Choices) + " のいずれか";
    const std::vector<std::string> most(Choices.begin(), Choices.end() - 1);
    return Joined(", ", most) + " or " + Choices.back();
}

// Prefix goes before every word, not just the first: "--to " with the words a and b gives "--to a
// or --to b".
std::string FormatWords(Language L, std::string_view Prefix) {
    return Alternatives(L, FormatFields(Prefix, &OutputFormat::Word));
}

std::string OutputExtensions(Language L) {
    std::vector<std::string> all;
    for (const OutputFormat& f : OutputFormats())
        for (const std::string_view e : f.Extensions) all.emplace_back(e);
    return Alternatives(L, all);
}

// Uses locale objects of its own, so the language follows L and not the process's global locale.
// Both are kept for the life of the process, and their initialisation as function statics is
// guarded against threads arriving together.
std::string SystemReason(Language L, int Error) {
    // Made once: newlocale reads the locale's files.
    static const locale_t english = newlocale(LC_ALL_MASK, "C", nullptr);
    static const locale_t user = [] {
        // LC_MESSAGES picks the language of the reasons and LC_CTYPE the encoding they come out
        // in, which the check below asks for. The empty name takes both from the environment.
        const locale_t own = newlocale(LC_MESSAGES_MASK | LC_CTYPE_MASK, "", nullptr);
        if (own == nullptr) return own;
        const char* name = nl_langinfo_l(CODESET, own);
        // A Japanese locale whose texts come out in UTF-8, as the rest of the line.
        if (MessageLanguage() != Language::Japanese || name == nullptr ||
            std::strcmp(name, "UTF-8") != 0) {
            // A null result means the user's locale cannot be used; it is remembered like a good
            // one, so it is not tried again.
            freelocale(own);
            return locale_t{nullptr};
        }
        return own;
    }();
    // Without a usable Japanese locale the reason is in English, even within a Japanese line;
    // plain strerror is left for when not even the C locale could be made.
    const locale_t in = L == Language::Japanese && user != nullptr ? user : english;
    return in != nullptr ? strerror_l(Error, in) : std::string(std::strerror(Error));
}

// Handlers are tried from the top, so the particular types must stay above plat::Exception and
// std::exception, which could otherwise take them and lose their own wording. Error must hold an
// exception, as rethrowing a null pointer is undefined. The true in a result marks a lack of
// memory. Call it on the thread that failed, since the JPEG text may need that thread's work
// refusal.
FailureInfo DescribeFailure(Language L, const std::exception_ptr& Error,
                            const std::string& Output) {
    try {
        std::rethrow_exception(Error);
    } catch (const plat::EOutOfMemory&) {
        return {OutOfMemoryText(L), true};
    } catch (const std::bad_alloc&) {
        return {OutOfMemoryText(L), true};
    } catch (const jpegpic::EJPEG& e) {
        return {JpegErrorText(L, e.Message())};
    } catch (const plat::EStreamError& e) {
        // A memory stream that could not grow is a lack of memory, though it arrives as a stream
        // error.
        if (e.Message() == plat::msg::SMemoryStreamError) return {OutOfMemoryText(L), true};
        // The platform's write error names no file, so the output is put in when the caller gives
        // one. Other stream errors, and a write error with Output empty, keep the platform's
        // wording.
        std::string text =
            !Output.empty() && e.Message() == plat::msg::SWriteError
                ? Say(L, txt::WriteFailed,
                      {Output == "-" ? std::string(In(L, txt::StandardOutput)) : OneLine(Output)})
                : PlatformText(L, e.Message());
        // Zero means no system error was recorded. Otherwise the reason follows: ENOSPC adds ": No
        // space left on device" in English.
        if (e.SystemError() != 0) text += ": " + SystemReason(L, e.SystemError());
        return {text};
    } catch (const plat::Exception& e) {
        // The same message can come under a type that is not a stream error and must be reported
        // alike.
        if (e.Message() == plat::msg::SMemoryStreamError) return {OutOfMemoryText(L), true};
        if (e.Message().empty()) return {In(L, txt::Failed)};
        return {PlatformText(L, e.Message())};
    } catch (const std::exception& e) {
        // Texts made by Failure are already in the language asked for, so they are not translated
        // again.
        return {*e.what() ? e.what() : In(L, txt::Failed)};
    } catch (...) {
        return {In(L, txt::Failed)};
    }
}

// Asks for the language itself because main reports this before Run is called. The raw value comes
// from the environment and may hold control characters.
std::string BadLimitVariableText(const std::string& Raw) {
    return Say(MessageLanguage(), txt::BadLimitVariable, {OneLine(Raw)});
}

std::string HelpText(Language L) {
    // Extensions are parted by blanks within a format and by slashes between formats, as in ".bmp
    // .dib / .jpg .jpeg".
    std::vector<std::string> extensions;
    for (const OutputFormat& f : OutputFormats()) {
        std::vector<std::string> own(f.Extensions.begin(), f.Extensions.end());
        extensions.push_back(Joined(" ", own));
    }
    const std::string words = Joined("|", FormatFields("", &OutputFormat::Word));
    // The arguments fill the help's five %s in order: the words after --to, the format names, the
    // extensions, the extension -d writes, and the start of the --to line. Both language texts
    // must keep that order, and a literal percent sign added to either would be read as a field.
    return plat::Format(
        In(L, kHelp),
        {words, Alternatives(L, FormatFields("", &OutputFormat::Name)), Joined(" / ", extensions),
         Joined("|", WrittenExtensions()), OptionColumn("--to " + words)});
}

}  // namespace picconv
