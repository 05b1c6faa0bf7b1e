#include "picconv/converter.h"

#include <charconv>
#include <exception>
#include <map>
#include <new>

#include "platform/bitmap.h"
#include "platform/exceptions.h"
#include "platform/limits.h"
#include "platform/picture.h"

namespace picconv {

const char* const kHelpText =
    "Usage: picconv [options] INPUT... (-o OUTPUT | -d FOLDER --to bmp|jpg)\n"
    "Converts BMP and JPEG pictures (any format the viewer opens) into BMP or JPEG files.\n"
    "\n"
    "  -o OUTPUT         write the one INPUT to OUTPUT; its extension, .bmp or .jpg, picks the format\n"
    "  -d FOLDER         write each INPUT to FOLDER/<name of INPUT without extension>.<bmp|jpg>\n"
    "  --to bmp|jpg      the format written with -d\n"
    "\n"
    "Decoding a JPEG input:\n"
    "  --scale 1|2|4|8   reduce to 1/N of the width and height\n"
    "  --gray            decode in gray (8 bits, 236 levels); also encodes a gray JPEG\n"
    "  --depth 8|24      bits per pixel of a colour decode (8: at most 236 colours)\n"
    "  --fast            favour speed (fast DCT, fixed colour cube, ordered dither)\n"
    "  --no-smoothing    no block smoothing of incomplete progressive data\n"
    "  --staged          decode a progressive picture scan by scan, as the viewer shows it\n"
    "Writing a JPEG:\n"
    "  --quality N       quality 1 to 100 (default 90)\n"
    "  --progressive     write a progressive JPEG\n"
    "  --reencode        decode a JPEG input and encode it anew (otherwise its bytes are copied)\n"
    "Other:\n"
    "  --max-memory SIZE memory limits for one picture's pixels and for the codec (bytes, or with\n"
    "                    a K, M or G suffix; default 1G; also set by PICVIEW_MAX_MEMORY)\n"
    "  --help            show this text\n"
    "\n"
    "Exit status: 0 when every INPUT converted; 1 when any failed (the others are still written)\n"
    "or the command line is wrong. A BMP or other non-JPEG input is used as it is; decoding options\n"
    "apply to JPEG inputs only.\n";

namespace {

bool ParseInt(const std::string& Text, int& Value) {
    const char* end = Text.data() + Text.size();
    const auto [ptr, ec] = std::from_chars(Text.data(), end, Value);
    return ec == std::errc() && ptr == end && !Text.empty();
}

std::string FileNamePart(const std::string& Path) {
    const auto slash = Path.rfind('/');
    return slash == std::string::npos ? Path : Path.substr(slash + 1);
}

std::string MessageOf(const std::exception_ptr& Error) {
    try {
        std::rethrow_exception(Error);
    } catch (const plat::Exception& e) {
        return e.Message().empty() ? e.ClassName() : e.Message();
    } catch (const std::bad_alloc&) {
        return plat::msg::SOutOfMemory;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

Options ParseArguments(const std::vector<std::string>& Args) {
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
        // "--name=value" and "--name value" are the same.
        std::optional<std::string> inlineValue;
        if (arg.starts_with("--")) {
            if (const auto eq = arg.find('='); eq != std::string::npos) {
                inlineValue = arg.substr(eq + 1);
                arg.resize(eq);
            }
        }
        auto value = [&]() -> std::string {
            if (inlineValue) return *inlineValue;
            if (i + 1 >= Args.size()) throw UsageError("option " + arg + " needs a value");
            return Args[++i];
        };
        auto flag = [&](bool& Field) {
            if (inlineValue) throw UsageError("option " + arg + " takes no value");
            Field = true;
        };

        if (arg == "--help" || arg == "-h") {
            flag(o.Help);
        } else if (arg == "-o") {
            if (!o.Output.empty()) throw UsageError("-o given twice");
            o.Output = value();
            if (o.Output.empty()) throw UsageError("-o needs a file name");
        } else if (arg == "-d") {
            if (!o.Folder.empty()) throw UsageError("-d given twice");
            o.Folder = value();
            if (o.Folder.empty()) throw UsageError("-d needs a folder");
        } else if (arg == "--to") {
            const std::string v = value();
            if (v == "bmp") o.To = OutputKind::Bmp;
            else if (v == "jpg") o.To = OutputKind::Jpg;
            else throw UsageError("--to takes bmp or jpg, not \"" + v + "\"");
        } else if (arg == "--scale") {
            const std::string v = value();
            int n = 0;
            if (!ParseInt(v, n) || (n != 1 && n != 2 && n != 4 && n != 8))
                throw UsageError("--scale takes 1, 2, 4 or 8, not \"" + v + "\"");
            o.Scale = n == 1 ? jpegpic::Ratio1to1 : n == 2 ? jpegpic::Ratio1to2 : n == 4 ? jpegpic::Ratio1to4
                                                                                          : jpegpic::Ratio1to8;
        } else if (arg == "--depth") {
            const std::string v = value();
            if (v == "8") o.Depth = jpegpic::Depth8;
            else if (v == "24") o.Depth = jpegpic::Depth24;
            else throw UsageError("--depth takes 8 or 24, not \"" + v + "\"");
        } else if (arg == "--quality") {
            const std::string v = value();
            int n = 0;
            if (!ParseInt(v, n) || n < 1 || n > 100)
                throw UsageError("--quality takes a number from 1 to 100, not \"" + v + "\"");
            o.Quality = n;
        } else if (arg == "--max-memory") {
            const std::string v = value();
            std::uint64_t bytes = 0;
            if (!plat::ParseByteCount(v.c_str(), bytes))
                throw UsageError("--max-memory takes a byte count with an optional K, M or G suffix, not \"" + v +
                                 "\"");
            o.MaxMemory = bytes;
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
            throw UsageError("unknown option " + arg);
        }
    }
    if (o.Help) return o;

    if (o.Inputs.empty()) throw UsageError("no input file");
    if (o.Output.empty() == o.Folder.empty()) throw UsageError("give either -o OUTPUT or -d FOLDER");
    if (!o.Output.empty()) {
        if (o.Inputs.size() > 1) throw UsageError("-o takes one input; use -d FOLDER for several");
        if (o.To) throw UsageError("--to goes with -d; with -o the output's extension picks the format");
        if (!KindOfOutput(o.Output))
            throw UsageError("the output's extension must be .bmp or .jpg: " + o.Output);
    } else if (!o.To) {
        throw UsageError("-d needs --to bmp or --to jpg");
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

std::optional<OutputKind> KindOfOutput(const std::string& FileName) {
    const std::string ext = plat::ExtractFileExt(FileName);
    if (ext == ".bmp") return OutputKind::Bmp;
    if (ext == ".jpg") return OutputKind::Jpg;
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

void ConvertFile(const std::string& Input, const std::string& Output, OutputKind Kind, const Options& O) {
    plat::TPicture picture;
    picture.LoadFromFile(Input);
    plat::TGraphic* source = picture.Graphic();
    auto* jpeg = dynamic_cast<jpegpic::TJPEGImage*>(source);
    if (jpeg) ApplyDecodeSettings(O, *jpeg);

    if (Kind == OutputKind::Bmp) {
        // The picture's decoded bitmap is handed over, not copied, and written in its BMP form.
        plat::TBitmap bitmap;
        bitmap.Assign(source);
        bitmap.SaveToFile(Output);
        return;
    }
    jpegpic::TJPEGImage target;
    ApplyEncodeSettings(O, target);
    if (jpeg && O.Reencode) {
        plat::TBitmap decoded;
        decoded.Assign(jpeg);
        target.Assign(&decoded);
    } else {
        target.Assign(source);  // a JPEG source: its bytes, shared and written unchanged
    }
    target.SaveToFile(Output);
}

int Run(const std::vector<std::string>& Args, std::ostream& Out, std::ostream& Err, bool ShowProgress) {
    Options o;
    try {
        o = ParseArguments(Args);
    } catch (const UsageError& e) {
        Err << "picconv: " << e.what() << "\nTry 'picconv --help'.\n";
        return 1;
    }
    if (o.Help) {
        Out << kHelpText;
        return 0;
    }
    if (o.MaxMemory) {
        plat::CurrentLimits().MaxPixelBytes = *o.MaxMemory;
        plat::CurrentLimits().MaxCodecMemory = *o.MaxMemory;
    }

    const bool progress = ShowProgress && o.Inputs.size() > 1;
    const char* const clearLine = "\r\033[K";
    std::map<std::string, std::string> written;  // output -> the input it came from
    int failures = 0;
    const std::size_t count = o.Inputs.size();
    for (std::size_t i = 0; i < count; ++i) {
        const std::string& input = o.Inputs[i];
        if (progress) Err << clearLine << "[" << (i + 1) << "/" << count << "] " << input << std::flush;
        std::string failure;
        std::string output = o.Output;
        OutputKind kind;
        if (output.empty()) {
            output = OutputInFolder(o.Folder, input, *o.To);
            kind = *o.To;
            // Two inputs of the same name would silently replace each other's output.
            const auto [it, fresh] = written.emplace(output, input);
            if (!fresh) failure = "not written: " + output + " is already written from " + it->second;
        } else {
            kind = *KindOfOutput(output);
        }
        if (failure.empty()) {
            try {
                ConvertFile(input, output, kind, o);
            } catch (...) {
                failure = MessageOf(std::current_exception());
            }
        }
        if (!failure.empty()) {
            ++failures;
            if (progress) Err << clearLine;
            Err << "picconv: " << input << ": " << failure << "\n";
        }
    }
    if (progress) Err << clearLine << std::flush;
    return failures == 0 ? 0 : 1;
}

}  // namespace picconv
