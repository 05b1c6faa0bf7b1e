#pragma once
// The program's own texts in both languages, the help, and the words for a failure. Each text is
// defined here once; a file name or other outside value goes into a message through OneLine.
#include <exception>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/format.h"

namespace picconv {

// The language of the program's own messages.
enum class Language { English, Japanese };
// Japanese when the first set one of LC_ALL, LC_MESSAGES and LANG begins with "ja".
Language MessageLanguage();

struct Text {
    const char* en;
    const char* ja;
};

namespace txt {
inline constexpr Text TryHelp{"Try 'picconv --help'.",
                              "使い方は 'picconv --help' で表示されます。"};
inline constexpr Text NeedsValue{"option %s needs a value", "ｵﾌﾟｼｮﾝ %s には値が必要です"};
inline constexpr Text TakesNoValue{"option %s takes no value", "ｵﾌﾟｼｮﾝ %s は値を取りません"};
inline constexpr Text GivenTwice{"%s given twice", "%s が 2 回指定されています"};
inline constexpr Text NeedsFileName{"-o needs a file name", "-o にはﾌｧｲﾙ名が必要です"};
inline constexpr Text NeedsFolder{"-d needs a folder", "-d にはﾌｫﾙﾀﾞが必要です"};
// %s: the formats' words, then the value given.
inline constexpr Text BadTo{"--to takes %s, not \"%s\"",
                            "--to には %s を指定します (\"%s\" は使えません)"};
inline constexpr Text BadScale{
    "--scale takes 1, 2, 4 or 8, not \"%s\"",
    "--scale には 1、2、4、8 のいずれかを指定します (\"%s\" は使えません)"};
inline constexpr Text BadDepth{"--depth takes 8 or 24, not \"%s\"",
                               "--depth には 8 か 24 を指定します (\"%s\" は使えません)"};
inline constexpr Text BadQuality{
    "--quality takes a number from 1 to 100, not \"%s\"",
    "--quality には 1 から 100 までの数を指定します (\"%s\" は使えません)"};
inline constexpr Text BadJobs{"-j takes a number from 1 to 1024, not \"%s\"",
                              "-j には 1 から 1024 までの数を指定します (\"%s\" は使えません)"};
inline constexpr Text BadMemory{
    "--max-memory takes a byte count with an optional K, M or G suffix, not \"%s\"",
    "--max-memory にはﾊﾞｲﾄ数 (K、M、G を付けてもよい) を指定します (\"%s\" は使えません)"};
inline constexpr Text UnknownOption{"unknown option %s", "不明なｵﾌﾟｼｮﾝ %s"};
inline constexpr Text Ambiguous{"option %s is ambiguous (%s)", "ｵﾌﾟｼｮﾝ %s はあいまいです (%s)"};
// Options that would do nothing: refused rather than ignored.
inline constexpr Text NotForOutput{"option %s does nothing for a %s output",
                                   "ｵﾌﾟｼｮﾝ %s は %s の出力には効果がありません"};
inline constexpr Text NotDecoded{
    "option %s changes a decode, and a JPEG input written as JPEG is copied without one "
    "(add --reencode)",
    "ｵﾌﾟｼｮﾝ %s は復号の設定ですが、JPEG を JPEG に書くときは復号せずにｺﾋﾟｰします "
    "(--reencode を付けてください)"};
inline constexpr Text NotForStandardOutput{"option -n does nothing with -o - (standard output)",
                                           "ｵﾌﾟｼｮﾝ -n は -o - (標準出力) には効果がありません"};
inline constexpr Text NotForInput{"option %s does nothing for a %s input written as %s",
                                  "ｵﾌﾟｼｮﾝ %s は %s の入力を %s で書くときには効果がありません"};
inline constexpr Text NoInput{"no input file", "入力ﾌｧｲﾙがありません"};
inline constexpr Text OneDestination{"give either -o OUTPUT or -d FOLDER",
                                     "-o OUTPUT か -d FOLDER のどちらかを指定してください"};
inline constexpr Text OneInputForO{
    "-o takes one input; use -d FOLDER for several",
    "-o の入力は 1 つだけです。複数の入力には -d FOLDER を使ってください"};
inline constexpr Text StdinTwice{"standard input (-) can be read only once",
                                 "標準入力 (-) は 1 回しか読めません"};
inline constexpr Text StdinWithD{
    "standard input (-) has no name to write in a folder: use -o OUTPUT",
    "標準入力 (-) には -d で使う名前がありません。-o OUTPUT を使ってください"};
// -r and --files-from.
inline constexpr Text NeedsFolderOption{"%s needs -d FOLDER", "%s には -d FOLDER が必要です"};
inline constexpr Text NullNeedsList{"-0 goes with --files-from",
                                    "-0 は --files-from と一緒に使います"};
inline constexpr Text CannotReadList{"cannot read the list %s: %s", "ﾘｽﾄ %s を読めません: %s"};
inline constexpr Text ListOverLimit{"it is larger than the memory limit (--max-memory)",
                                    "ﾒﾓﾘの上限 (--max-memory) より大きいﾘｽﾄです"};
inline constexpr Text CannotReadFolder{"cannot read the folder: %s", "ﾌｫﾙﾀﾞを読めません: %s"};
inline constexpr Text StdoutNeedsTo{"-o - (standard output) needs %s",
                                    "-o - (標準出力) には %s が必要です"};
inline constexpr Text BadOutputExt{"the output's extension must be %s (or give --to): %s",
                                   "出力の拡張子は %sです (または --to を指定): %s"};
inline constexpr Text ToDisagrees{"--to %s disagrees with the output's extension: %s",
                                  "--to %s が出力の拡張子と合いません: %s"};
inline constexpr Text DNeedsTo{"-d needs %s", "-d には %s が必要です"};
inline constexpr Text BadLimitVariable{"PICVIEW_MAX_MEMORY is not a byte count: \"%s\"",
                                       "PICVIEW_MAX_MEMORY がﾊﾞｲﾄ数ではありません: \"%s\""};

inline constexpr Text StandardInput{"(standard input)", "(標準入力)"};
inline constexpr Text StandardOutput{"standard output", "標準出力"};
inline constexpr Text NothingToConvert{"nothing to convert: the picture is empty",
                                       "変換するものがありません: 画像が空です"};
inline constexpr Text NotRegular{"not a regular file", "通常のﾌｧｲﾙではありません"};
inline constexpr Text IsFolder{"a folder (-r converts the pictures below it)",
                               "ﾌｫﾙﾀﾞです (-r で中の画像を変換します)"};
inline constexpr Text UnknownContent{"not a BMP, JPEG or icon picture",
                                     "BMP、JPEG、ｱｲｺﾝのいずれの画像でもありません"};
inline constexpr Text ContentDiffers{"the content is %s, not what the extension %s says",
                                     "内容は %s で、拡張子 %s とは違います"};
inline constexpr Text RowsMissing{
    "the file ends early: %d of %d rows are missing and shown as 0",
    "ﾌｧｲﾙが途中で終わっています: %d / %d 行がなく、0 として扱いました"};
inline constexpr Text IconEntryStandsIn{
    "a larger picture of the icon cannot be read: its %dx%d entry was converted",
    "ｱｲｺﾝの大きい画像が読めません: %dx%d の画像を変換しました"};
inline constexpr Text IsAnInput{"not written: %s is an input of this run",
                                "書き込みません: %s はこの実行の入力です"};
// Decided before any work: the other input may yet fail, so this names it rather than claim it.
inline constexpr Text WrittenFrom{"not written: %s is also the output of %s",
                                  "書き込みません: %s は %s の出力でもあります"};
// The output's name (or "standard output"): the platform's write error names no file.
inline constexpr Text WriteFailed{"error while writing %s", "%s への書き込みｴﾗｰ"};
// An existing output that the run's identity check cannot tell from an input (another mount's
// view of the same file shows another device and inode): the output, then that input.
inline constexpr Text LooksLikeAnInput{
    "not written: %s has the size, time and content of the input %s (the same file through "
    "another mount?)",
    "書き込みません: %s は入力 %s と大きさ、時刻、内容が同じです (別のﾏｳﾝﾄから見た同じﾌｧｲﾙ?)"};
inline constexpr Text CannotMakeFolder{"cannot create the folder %s: %s",
                                       "ﾌｫﾙﾀﾞ %s を作成できません: %s"};
inline constexpr Text Warning{"warning: %s", "警告: %s"};
inline constexpr Text OutOfMemory{
    "out of memory: the limit is %s (raise it with --max-memory SIZE, or decode a JPEG "
    "smaller with --scale 2, 4 or 8)",
    "ﾒﾓﾘが足りません: 上限は %s です (--max-memory SIZE で上げるか、JPEG は --scale 2、4、8 "
    "で縮小して変換してください)"};
inline constexpr Text TooManyScans{"more than %d scans, the limit for one picture",
                                   "ｽｷｬﾝが 1 枚の画像の上限 %d を超えています"};
// The work budget stops data that costs far more than its picture and size justify, saying which
// bound; only the bound on reduced views of huge pictures follows the memory limit.
inline constexpr Text OverWorkBudget{"decoding would take far more work than the data holds",
                                     "ﾃﾞｰﾀの内容に比べて復号の手間が大きすぎます"};
inline constexpr Text OverScanWork{
    "the scans of its %dx%d picture would cost more than %d plain decodes of it",
    "%dx%d の画像のｽｷｬﾝの復号に通常の復号の %d 倍を超える手間がかかります"};
inline constexpr Text ScansSendNothingNew{
    "its scans send coefficients again that are already exact, or bits that 8-bit data never "
    "has, which no encoder writes",
    "ｽｷｬﾝが確定済みの係数や 8 ﾋﾞｯﾄのﾃﾞｰﾀにないﾋﾞｯﾄを送り直しています (符号化ｿﾌﾄはこう書きません)"};
inline constexpr Text OverOutputPasses{"it would make more than 32 output passes of its picture",
                                       "画像の出力ﾊﾟｽが 32 回を超えます"};
inline constexpr Text NoPictureData{
    "the data ends before the first row of its %dx%d picture: a header with no picture",
    "%dx%d の画像のﾃﾞｰﾀが最初の行より前で終わっています (画像のないﾍｯﾀﾞだけです)"};
inline constexpr Text ReducedViewTooLarge{
    "a reduced view decodes the whole %dx%d picture, whose bitmap would need more than 4 times "
    "the pixel limit of %s (a larger --max-memory raises it)",
    "縮小表示でも %dx%d の画像全体を復号します。そのﾋﾞｯﾄﾏｯﾌﾟは画素の上限 %s の 4 倍を超えます "
    "(--max-memory で上げられます)"};
inline constexpr Text Failed{"conversion failed", "変換できませんでした"};
inline constexpr Text Summary{"%d converted, %d failed, %d skipped",
                              "%d 個を変換、%d 個が失敗、%d 個をｽｷｯﾌﾟ"};
inline constexpr Text SummaryWarnings{" (%d with warnings)", " (うち %d 個に警告)"};
}  // namespace txt

const char* In(Language L, const Text& T);
std::string Say(Language L, const Text& T, std::initializer_list<plat::FormatArg> Args = {});
std::runtime_error Failure(Language L, const Text& T,
                           std::initializer_list<plat::FormatArg> Args = {});

// A message with a file name or a value from outside in it: a line end or other control byte
// there would break it into two lines, so each is shown as '?'.
std::string OneLine(std::string Text);

// Choices as a text lists them: "a, b or c"; "a か b", "a、b、c のいずれか".
std::string Alternatives(Language L, const std::vector<std::string>& Choices);
// The output formats' --to words, each after Prefix ("--to "), as alternatives.
std::string FormatWords(Language L, std::string_view Prefix = "");
// Every output extension, as alternatives.
std::string OutputExtensions(Language L);

// The platform's message (Japanese by design) in L.
std::string PlatformText(Language L, const std::string& Message);

struct FailureInfo {
    std::string text;
    bool outOfMemory = false;
};
// What a failed conversion's exception says, in L: with the system's reason where there is one
// (SystemReason), and a write error with the name of Output ("-": standard output).
FailureInfo DescribeFailure(Language L, const std::exception_ptr& Error,
                            const std::string& Output = "");

// The C library's text for the error number Error: in Japanese for L Japanese where the user's
// locale is a Japanese one the C library has, else in English.
std::string SystemReason(Language L, int Error);

// The message for a PICVIEW_MAX_MEMORY value that is no byte count.
std::string BadLimitVariableText(const std::string& Raw);

// The help text in the given language, at most 80 columns wide.
std::string HelpText(Language Lang = MessageLanguage());

}  // namespace picconv
