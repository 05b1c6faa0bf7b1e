/*
 * Turns the argument list into an Options value or throws a UsageError worded in the caller's
 * language. Control runs in two stages: ReadOptions lets getopt_long split the words and stores
 * each value once it passes its own check, then CheckCommandLine looks at inputs, destination and
 * format together. The format tests rest on FormatOf's flags, so whether an option is refused
 * depends on what the output can use. Some refusals must wait until an input's kind is known;
 * OptionUnusedFor answers those later, and the two Apply functions copy the stored settings into a
 * picture.
 */
#include "picconv/options.h"

#include <getopt.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <system_error>

#include "platform/limits.h"

namespace picconv {

namespace {

// getopt_long's codes of the options without a short form.
enum : int {
    // Starts above every character code, so a long-only option cannot collide with a short
    // option's letter. NameOf relies on the same boundary.
    kTo = 256,
    kScale,
    kGray,
    kDepth,
    kFast,
    kNoSmoothing,
    kStaged,
    kQuality,
    kProgressive,
    kReencode,
    kMaxMemory,
    kVersion,
    kFilesFrom,
    kStrip,
};

// The leading '-' gives the inputs in their place (no reordering, whatever POSIXLY_CORRECT
// says), the ':' a missing value as ':' rather than '?'.
constexpr char kShortOptions[] = "-:o:d:nj:qhr0";

// The flag pointers are null, so getopt_long returns the last field of an entry as its result. The
// all-null entry ends the table for getopt_long, which is why loops over the table test the name
// first. The letters o and d have no long form and are absent here.
constexpr option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersion},
    {"to", required_argument, nullptr, kTo},
    {"no-clobber", no_argument, nullptr, 'n'},
    {"jobs", required_argument, nullptr, 'j'},
    {"quiet", no_argument, nullptr, 'q'},
    {"recursive", no_argument, nullptr, 'r'},
    {"files-from", required_argument, nullptr, kFilesFrom},
    {"null", no_argument, nullptr, '0'},
    {"scale", required_argument, nullptr, kScale},
    {"gray", no_argument, nullptr, kGray},
    {"depth", required_argument, nullptr, kDepth},
    {"fast", no_argument, nullptr, kFast},
    {"no-smoothing", no_argument, nullptr, kNoSmoothing},
    {"staged", no_argument, nullptr, kStaged},
    {"quality", required_argument, nullptr, kQuality},
    {"progressive", no_argument, nullptr, kProgressive},
    {"reencode", no_argument, nullptr, kReencode},
    {"strip", no_argument, nullptr, kStrip},
    {"max-memory", required_argument, nullptr, kMaxMemory},
    {nullptr, 0, nullptr, 0},
};

// Builds the exception without throwing it, so the throw stays visible where the check fails and
// Refusal can return one to its caller.
UsageError Usage(Language L, const Text& T, std::initializer_list<plat::FormatArg> Args = {}) {
    return UsageError(Say(L, T, Args));
}

// An option's name as messages give it: "-o", or "--to" for one without a short form.
std::string NameOf(int Code, bool Long) {
    // With 'j', Long gives "--jobs" and otherwise "-j"; kScale gives "--scale" either way, because
    // its code is no printable letter.
    for (const option& o : kLongOptions) {
        if (o.name != nullptr && o.val == Code && (Long || Code >= 256))
            return std::string("--") + o.name;
    }
    return std::string("-") + static_cast<char>(Code);
}

// Accepts Value only when the whole of it is one decimal number that fits an int. from_chars skips
// no blanks and takes no plus sign, so " 4", "+4" and "4x" fail, as do an empty value and an
// overflowing one. A minus sign does pass, so the callers check the range.
bool ParseInt(const std::string& Value, int& Number) {
    const char* end = Value.data() + Value.size();
    const auto [ptr, ec] = std::from_chars(Value.data(), end, Number);
    return ec == std::errc() && ptr == end && !Value.empty();
}

std::optional<jpegpic::TJPEGScaleRatio> ScaleOf(const std::string& Value) {
    int n = 0;
    if (!ParseInt(Value, n)) return std::nullopt;
    // The number is compared, not its spelling, so "02" also selects Ratio1to2, while 3 or 16 is
    // refused.
    switch (n) {
        case 1: return jpegpic::Ratio1to1;
        case 2: return jpegpic::Ratio1to2;
        case 4: return jpegpic::Ratio1to4;
        case 8: return jpegpic::Ratio1to8;
        default: return std::nullopt;
    }
}

// Both bounds are included: with 1 and 100, "100" is accepted, and "0" and "101" give nullopt.
std::optional<int> NumberIn(const std::string& Value, int Least, int Most) {
    int n = 0;
    if (!ParseInt(Value, n) || n < Least || n > Most) return std::nullopt;
    return n;
}

// A flag option; false when Code is none.
bool TakeFlag(Options& o, int Code) {
    // The switch only picks which member to set, and one assignment below sets it. Repeating a
    // flag is therefore harmless, and a new flag needs a case here as well as its entry in the
    // option tables.
    bool Options::*field = nullptr;
    switch (Code) {
        case 'h': field = &Options::Help; break;
        case kVersion: field = &Options::Version; break;
        case 'n': field = &Options::NoClobber; break;
        case 'q': field = &Options::Quiet; break;
        case 'r': field = &Options::Recursive; break;
        case '0': field = &Options::NullSeparated; break;
        case kGray: field = &Options::Gray; break;
        case kFast: field = &Options::Fast; break;
        case kNoSmoothing: field = &Options::NoSmoothing; break;
        case kStaged: field = &Options::Staged; break;
        case kProgressive: field = &Options::Progressive; break;
        case kReencode: field = &Options::Reencode; break;
        case kStrip: field = &Options::Strip; break;
        // Tells ReadOptions that the code belongs to an option with a value, which it then hands
        // to TakeValueOption.
        default: return false;
    }
    o.*field = true;
    return true;
}

void TakeValueOption(Options& o, int Code, const std::string& v, Language L) {
    switch (Code) {
        case 'o':
            // An empty string means "not given" for Output, Folder and FilesFrom alike. That works
            // because an empty value is refused right after it is stored, so a second -o always
            // finds the first one's text.
            if (!o.Output.empty()) throw Usage(L, txt::GivenTwice, {"-o"});
            o.Output = v;
            if (o.Output.empty()) throw Usage(L, txt::NeedsFileName);
            break;
        case 'd':
            if (!o.Folder.empty()) throw Usage(L, txt::GivenTwice, {"-d"});
            o.Folder = v;
            if (o.Folder.empty()) throw Usage(L, txt::NeedsFolder);
            break;
        case kFilesFrom:
            if (!o.FilesFrom.empty()) throw Usage(L, txt::GivenTwice, {"--files-from"});
            o.FilesFrom = v;
            if (o.FilesFrom.empty()) throw Usage(L, txt::NeedsValue, {"--files-from"});
            break;
        case kTo:
            // Assigns and tests in one step: an unknown word leaves To empty and throws. Unlike
            // -o, a repeated --to is accepted and the last one counts; the same holds for the
            // numeric options below.
            if (!(o.To = KindOfWord(v))) throw Usage(L, txt::BadTo, {FormatWords(L), v});
            break;
        case kScale:
            if (!(o.Scale = ScaleOf(v))) throw Usage(L, txt::BadScale, {v});
            break;
        case kDepth:
            if (v == "8") o.Depth = jpegpic::Depth8;
            else if (v == "24") o.Depth = jpegpic::Depth24;
            else throw Usage(L, txt::BadDepth, {v});
            break;
        case kQuality:
            if (!(o.Quality = NumberIn(v, 1, 100))) throw Usage(L, txt::BadQuality, {v});
            break;
        case 'j':
            if (!(o.Jobs = NumberIn(v, 1, 1024))) throw Usage(L, txt::BadJobs, {v});
            break;
        case kMaxMemory: {
            std::uint64_t bytes = 0;
            if (!plat::ParseByteCount(v.c_str(), bytes)) throw Usage(L, txt::BadMemory, {v});
            o.MaxMemory = bytes;
            break;
        }
        default: break;
    }
}

// getopt_long's refusal of Arg in our words. A long option's name is the part before '='.
UsageError Refusal(int Result, const std::string& Arg, Language L) {
    // Must run while ReadOptions still holds its lock, since it reads getopt's global optopt.
    const bool isLong = Arg.starts_with("--");
    const std::string name = isLong ? Arg.substr(0, Arg.find('=')) : Arg;
    // The leading ':' in kShortOptions makes this result distinct from '?'. The option is named
    // the way the user wrote it: "--jobs" without a value is reported as "--jobs", and "-nj" as
    // "-j".
    if (Result == ':') return Usage(L, txt::NeedsValue, {NameOf(optopt, isLong)});
    // glibc leaves optopt at 0 for a long option it cannot match or finds ambiguous, and those
    // cases go on to the search below. For "--quiet=1" it holds 'q', which leads to the message
    // that --quiet takes no value.
    if (optopt != 0) {
        // A known option given a value it does not take, or a short one not known.
        for (const option& o : kLongOptions)
            if (o.name != nullptr && o.val == optopt && isLong)
                return Usage(L, txt::TakesNoValue, {NameOf(optopt, true)});
        return Usage(L, txt::UnknownOption, {std::string("-") + static_cast<char>(optopt)});
    }
    // Repeats getopt_long's prefix search to list the candidates: "--no" matches --no-clobber and
    // --no-smoothing, so both are shown as alternatives.
    std::vector<std::string> matches;
    for (const option& o : kLongOptions)
        if (o.name != nullptr && std::string(o.name).starts_with(name.substr(2)))
            matches.push_back(std::string("--") + o.name);
    // The length test keeps a bare "--", as left from "--=x", from matching the whole table and
    // being called ambiguous.
    if (matches.size() > 1 && name.size() > 2)
        return Usage(L, txt::Ambiguous, {name, Alternatives(L, matches)});
    return Usage(L, txt::UnknownOption, {name});
}

// The options of Args, read with getopt_long under the lock its global state needs.
void ReadOptions(const std::vector<std::string>& Args, Options& o, Language L) {
    static std::mutex lock;
    const std::lock_guard guard(lock);
    // getopt_long expects the program's name first and starts reading after it. The strings are
    // copied because it takes pointers to non-const characters; argv points into words, so words
    // must not change once argv is filled.
    std::vector<std::string> words{"picconv"};
    words.insert(words.end(), Args.begin(), Args.end());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& w : words) argv.push_back(w.data());
    // The C convention for argv ends it with a null pointer, which argc does not count.
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());
    optind = 0;  // glibc: start afresh, also inside a cluster an earlier parse left
    opterr = 0;  // the messages are ours
    for (;;) {
        const int c = getopt_long(argc, argv.data(), kShortOptions, kLongOptions, nullptr);
        if (c == -1) break;
        // Result 1 is how the leading '-' in kShortOptions delivers a word that is no option, a
        // lone "-" included.
        if (c == 1) {
            o.Inputs.emplace_back(optarg);
        } else if (c == '?' || c == ':') {
            // glibc has moved past a refused long option, and past a cluster of short ones when
            // the refused one ends it; within a cluster only optopt matters.
            throw Refusal(c, words[static_cast<std::size_t>(std::max(optind - 1, 1))], L);
        } else if (!TakeFlag(o, c)) {
            // The fallback keeps a null optarg from reaching the std::string parameter, which
            // cannot be built from one.
            TakeValueOption(o, c, optarg != nullptr ? optarg : "", L);
        }
    }
    // What is left here follows a "--", so it is taken as input even when it begins with a dash:
    // "-- -x" names the input "-x".
    for (int k = optind; k < argc; ++k) o.Inputs.push_back(words[static_cast<std::size_t>(k)]);
}

struct Given {
    const char* name;
    bool given;
};

// The first of the options given, or "".
std::string FirstGiven(std::initializer_list<Given> Options) {
    // The order of the list decides which option the message names when several apply.
    for (const Given& g : Options)
        if (g.given) return g.name;
    return "";
}

// Options that would do nothing for the output: known before any input is read.
void CheckOptionsApply(const Options& o, Language L) {
    // Standard output is not an existing file that could be kept, so -n has nothing to act on.
    if (o.NoClobber && o.Output == "-") throw Usage(L, txt::NotForStandardOutput);
    // An explicit --to wins over the extension. CheckCommandLine has by now made sure that one of
    // them gives a format.
    const std::optional<OutputKind> kind = o.To ? o.To : KindOfOutput(o.Output);
    if (!kind) return;
    const OutputFormat& format = FormatOf(*kind);
    std::string unused;
    if (!format.JpegEncoded)
        unused = FirstGiven({{"--quality", o.Quality.has_value()},
                             {"--progressive", o.Progressive},
                             {"--reencode", o.Reencode},
                             {"--strip", o.Strip}});
    // Kept apart from the JPEG-only options because it depends on another property of the format;
    // it is tested only if none of those was found.
    if (unused.empty() && !format.KeepsDecodedDepth && o.Depth) unused = "--depth";
    if (!unused.empty()) throw Usage(L, txt::NotForOutput, {unused, std::string(format.Name)});
    // --fast alone for a JPEG output is refused here, but --fast with --quality 80 passes, because
    // the new quality forces a decode that --fast can act on. --scale needs no entry, since it
    // makes Reencodes true by itself.
    if (format.JpegEncoded && !Reencodes(o)) {
        unused = FirstGiven(
            {{"--fast", o.Fast}, {"--no-smoothing", o.NoSmoothing}, {"--staged", o.Staged}});
        if (!unused.empty()) throw Usage(L, txt::NotDecoded, {unused});
    }
}

// A line whose every option was read: inputs and destination fit together.
void CheckCommandLine(const Options& o, Language L) {
    if (o.NullSeparated && o.FilesFrom.empty()) throw Usage(L, txt::NullNeedsList);
    if (o.Inputs.empty() && o.FilesFrom.empty()) throw Usage(L, txt::NoInput);
    // Inputs and the list share one standard input, so "-" together with "--files-from -" counts
    // as 2 and is refused.
    const auto stdinUses =
        std::count(o.Inputs.begin(), o.Inputs.end(), "-") + (o.FilesFrom == "-" ? 1 : 0);
    if (stdinUses > 1) throw Usage(L, txt::StdinTwice);
    // The two are equal when both are missing or both are given, so one test covers both mistakes.
    if (o.Output.empty() == o.Folder.empty()) throw Usage(L, txt::OneDestination);
    if (!o.Output.empty()) {
        if (o.Recursive) throw Usage(L, txt::NeedsFolderOption, {"-r"});
        if (!o.FilesFrom.empty()) throw Usage(L, txt::NeedsFolderOption, {"--files-from"});
        if (o.Inputs.size() > 1) throw Usage(L, txt::OneInputForO);
        if (o.Output == "-") {
            // Standard output has no extension to choose a format by, so --to must name it.
            if (!o.To) throw Usage(L, txt::StdoutNeedsTo, {FormatWords(L, "--to ")});
        } else if (const auto byName = KindOfOutput(o.Output); !byName) {
            // With --to given, a name whose extension is not recognised is accepted as it stands.
            if (!o.To) throw Usage(L, txt::BadOutputExt, {OutputExtensions(L), o.Output});
        } else if (o.To && *o.To != *byName) {
            throw Usage(L, txt::ToDisagrees, {std::string(FormatOf(*o.To).Word), o.Output});
        }
    } else {
        // A folder says nothing about the format either. The "-" test after this covers inputs
        // only, so a list of names may still come from standard input.
        if (!o.To) throw Usage(L, txt::DNeedsTo, {FormatWords(L, "--to ")});
        if (std::find(o.Inputs.begin(), o.Inputs.end(), "-") != o.Inputs.end())
            throw Usage(L, txt::StdinWithD);
    }
    // Comes last because it relies on the destination checks having settled the output format.
    CheckOptionsApply(o, L);
}

}  // namespace

Options ParseArguments(const std::vector<std::string>& Args, Language L) {
    Options o;
    ReadOptions(Args, o, L);
    // --help and --version need no inputs or destination, so the line is not checked as a whole. A
    // bad option or value beside them has still thrown in ReadOptions.
    if (!o.Help && !o.Version) CheckCommandLine(o, L);
    return o;
}

std::string OptionUnusedFor(const Options& O, bool InputIsJpeg, OutputKind Kind) {
    if (InputIsJpeg) return "";
    // Settings of a JPEG decode; --gray also of a JPEG encode, and --scale a reduction before it.
    const bool encodes = FormatOf(Kind).JpegEncoded;
    // For a BMP written as JPEG, --scale and --gray still act and are not reported, while --depth
    // is. For an output that is not JPEG encoded, all six are reported if given.
    return FirstGiven({{"--scale", O.Scale && !encodes},
                       {"--depth", O.Depth.has_value()},
                       {"--fast", O.Fast},
                       {"--no-smoothing", O.NoSmoothing},
                       {"--staged", O.Staged},
                       {"--gray", O.Gray && !encodes}});
}

void ApplyDecodeSettings(const Options& O, jpegpic::TJPEGImage& Picture) {
    // Tests whether the option was given, not its value; an absent one leaves the picture's own
    // setting untouched.
    if (O.Scale) Picture.SetScaleRatio(*O.Scale);
    if (O.Gray) Picture.SetGrayscaleMode(true);
    if (O.Depth) Picture.OutputDepth = *O.Depth;
    if (O.Fast) Picture.SpeedMode = jpegpic::FavorSpeed;
    if (O.NoSmoothing) Picture.BlockSmoothing = false;
    if (O.Staged) Picture.StagedDisplay = true;
}

void ApplyEncodeSettings(const Options& O, jpegpic::TJPEGImage& Picture) {
    // The cast loses nothing, as TakeValueOption admits only 1 to 100.
    if (O.Quality) Picture.EncodeQuality = static_cast<std::uint8_t>(*O.Quality);
    if (O.Gray) Picture.SetGrayscaleMode(true);
    if (O.Progressive) Picture.MultiScan = true;
}

bool Reencodes(const Options& O) {
    // The optional members count as soon as they hold a value, so even "--scale 1" forces a new
    // encoding. Fast, NoSmoothing and Staged are left out, which is what lets CheckOptionsApply
    // refuse them when nothing here asks for a decode.
    return O.Reencode || O.Quality || O.Gray || O.Progressive || O.Scale;
}

}  // namespace picconv
