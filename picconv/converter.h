#pragma once
// The converter's logic, apart from the process entry so that tests can drive it.
#include <cstdint>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "jpeg_picture/jpeg.h"

namespace picconv {

enum class OutputKind { Bmp, Jpg };

struct Options {
    // Decoding settings of a JPEG input; unset ones keep the picture's defaults.
    std::optional<jpegpic::TJPEGScaleRatio> Scale;
    bool Gray = false;  // also makes an encoded JPEG gray
    std::optional<jpegpic::TJPEGOutputDepth> Depth;
    bool Fast = false;
    bool NoSmoothing = false;
    bool Staged = false;
    // Encoding settings.
    std::optional<int> Quality;
    bool Progressive = false;
    bool Reencode = false;

    std::optional<std::uint64_t> MaxMemory;
    bool Help = false;

    std::vector<std::string> Inputs;
    std::string Output;  // -o
    std::string Folder;  // -d
    std::optional<OutputKind> To;
};

// Bad command lines: the message says what is wrong.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws UsageError for anything that is not a complete, consistent command line.
Options ParseArguments(const std::vector<std::string>& Args);

// The settings that options give a loaded JPEG picture before it decodes, and a new one before
// it encodes.
void ApplyDecodeSettings(const Options& O, jpegpic::TJPEGImage& Picture);
void ApplyEncodeSettings(const Options& O, jpegpic::TJPEGImage& Picture);

// Kind of output by its extension, exactly ".bmp" or ".jpg" as the viewer's commands require.
std::optional<OutputKind> KindOfOutput(const std::string& FileName);
// FOLDER/<stem of Input>.<bmp|jpg>.
std::string OutputInFolder(const std::string& Folder, const std::string& Input, OutputKind Kind);

// Converts one file; every failure passes on as the system's exception.
void ConvertFile(const std::string& Input, const std::string& Output, OutputKind Kind, const Options& O);

extern const char* const kHelpText;

// The whole command: 0 when every input converted, 1 when any failed, 2 for a bad command line.
// Progress of a batch goes to Err when ShowProgress (a terminal) is set.
int Run(const std::vector<std::string>& Args, std::ostream& Out, std::ostream& Err, bool ShowProgress);

}  // namespace picconv
