#include "picconv/options.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <system_error>

#include "platform/limits.h"

namespace picconv {

namespace {

bool ParseInt(const std::string& Value, int& Number) {
    const char* end = Value.data() + Value.size();
    const auto [ptr, ec] = std::from_chars(Value.data(), end, Number);
    return ec == std::errc() && ptr == end && !Value.empty();
}

UsageError Usage(Language L, const Text& T, std::initializer_list<plat::FormatArg> Args = {}) {
    return UsageError(Say(L, T, Args));
}

struct FlagOption {
    const char* name;
    const char* otherName;  // or null
    bool Options::*field;
};

constexpr FlagOption kFlags[] = {
    {"--help", "-h", &Options::Help},
    {"--version", nullptr, &Options::Version},
    {"-n", "--no-clobber", &Options::NoClobber},
    {"-q", "--quiet", &Options::Quiet},
    {"--gray", nullptr, &Options::Gray},
    {"--fast", nullptr, &Options::Fast},
    {"--no-smoothing", nullptr, &Options::NoSmoothing},
    {"--staged", nullptr, &Options::Staged},
    {"--progressive", nullptr, &Options::Progressive},
    {"--reencode", nullptr, &Options::Reencode},
    {"--strip", nullptr, &Options::Strip},
};

const FlagOption* FlagNamed(const std::string& Arg) {
    for (const FlagOption& f : kFlags)
        if (Arg == f.name || (f.otherName && Arg == f.otherName)) return &f;
    return nullptr;
}

std::optional<jpegpic::TJPEGScaleRatio> ScaleOf(const std::string& Value) {
    int n = 0;
    if (!ParseInt(Value, n)) return std::nullopt;
    switch (n) {
        case 1: return jpegpic::Ratio1to1;
        case 2: return jpegpic::Ratio1to2;
        case 4: return jpegpic::Ratio1to4;
        case 8: return jpegpic::Ratio1to8;
        default: return std::nullopt;
    }
}

std::optional<int> NumberIn(const std::string& Value, int Least, int Most) {
    int n = 0;
    if (!ParseInt(Value, n) || n < Least || n > Most) return std::nullopt;
    return n;
}

// An option that takes a value; false when Arg names none. Value gives it (and may throw).
bool TakeValueOption(Options& o, const std::string& Arg, const std::function<std::string()>& Value,
                     Language L) {
    if (Arg == "-o") {
        if (!o.Output.empty()) throw Usage(L, txt::GivenTwice, {"-o"});
        o.Output = Value();
        if (o.Output.empty()) throw Usage(L, txt::NeedsFileName);
    } else if (Arg == "-d") {
        if (!o.Folder.empty()) throw Usage(L, txt::GivenTwice, {"-d"});
        o.Folder = Value();
        if (o.Folder.empty()) throw Usage(L, txt::NeedsFolder);
    } else if (Arg == "--to") {
        const std::string v = Value();
        o.To = KindOfWord(v);
        if (!o.To) throw Usage(L, txt::BadTo, {FormatWords(L), v});
    } else if (Arg == "--scale") {
        const std::string v = Value();
        o.Scale = ScaleOf(v);
        if (!o.Scale) throw Usage(L, txt::BadScale, {v});
    } else if (Arg == "--depth") {
        const std::string v = Value();
        if (v == "8") o.Depth = jpegpic::Depth8;
        else if (v == "24") o.Depth = jpegpic::Depth24;
        else throw Usage(L, txt::BadDepth, {v});
    } else if (Arg == "--quality") {
        const std::string v = Value();
        o.Quality = NumberIn(v, 1, 100);
        if (!o.Quality) throw Usage(L, txt::BadQuality, {v});
    } else if (Arg == "-j" || Arg == "--jobs") {
        const std::string v = Value();
        o.Jobs = NumberIn(v, 1, 1024);
        if (!o.Jobs) throw Usage(L, txt::BadJobs, {v});
    } else if (Arg == "--max-memory") {
        const std::string v = Value();
        std::uint64_t bytes = 0;
        if (!plat::ParseByteCount(v.c_str(), bytes)) throw Usage(L, txt::BadMemory, {v});
        o.MaxMemory = bytes;
    } else {
        return false;
    }
    return true;
}

// A line whose every option was read: inputs and destination fit together.
void CheckCommandLine(const Options& o, Language L) {
    if (o.Inputs.empty()) throw Usage(L, txt::NoInput);
    if (std::count(o.Inputs.begin(), o.Inputs.end(), "-") > 1) throw Usage(L, txt::StdinTwice);
    if (o.Output.empty() == o.Folder.empty()) throw Usage(L, txt::OneDestination);
    if (!o.Output.empty()) {
        if (o.Inputs.size() > 1) throw Usage(L, txt::OneInputForO);
        if (o.Output == "-") {
            if (!o.To) throw Usage(L, txt::StdoutNeedsTo, {FormatWords(L, "--to ")});
        } else if (const auto byName = KindOfOutput(o.Output); !byName) {
            if (!o.To) throw Usage(L, txt::BadOutputExt, {OutputExtensions(L), o.Output});
        } else if (o.To && *o.To != *byName) {
            throw Usage(L, txt::ToDisagrees, {std::string(FormatOf(*o.To).Word), o.Output});
        }
    } else {
        if (!o.To) throw Usage(L, txt::DNeedsTo, {FormatWords(L, "--to ")});
        if (std::find(o.Inputs.begin(), o.Inputs.end(), "-") != o.Inputs.end())
            throw Usage(L, txt::StdinWithD);
    }
}

}  // namespace

Options ParseArguments(const std::vector<std::string>& Args, Language L) {
    Options o;
    bool endOfOptions = false;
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
            if (i + 1 >= Args.size()) throw Usage(L, txt::NeedsValue, {arg});
            return Args[++i];
        };
        if (const FlagOption* flag = FlagNamed(arg)) {
            if (inlineValue) throw Usage(L, txt::TakesNoValue, {arg});
            o.*(flag->field) = true;
        } else if (!TakeValueOption(o, arg, value, L)) {
            throw Usage(L, txt::UnknownOption, {arg});
        }
    }
    if (!o.Help && !o.Version) CheckCommandLine(o, L);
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

}  // namespace picconv
