#pragma once
// The converter's logic, apart from the process entry so that tests can drive it.
//
// Threads: Run may convert several files at once (-j). Each file's picture objects are made, used
// and destroyed by the one worker that converts it; what the workers share is either read only
// once they start (the options, the limits, the JPEG default settings, the display description,
// the extension registry) or guards itself (the palette table, the message output of Run). The
// codec keeps its state in each run's own object (its message table is constant and its processor
// probe per thread), and the codec's warnings are kept per thread.
#include <cstdint>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "jpeg_picture/jpeg.h"

namespace picconv {

enum class OutputKind { Bmp, Jpg };
enum class InputKind { Bmp, Jpeg, Icon };

// The language of the program's own messages.
enum class Language { English, Japanese };
// Japanese when the first set one of LC_ALL, LC_MESSAGES and LANG begins with "ja".
Language MessageLanguage();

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
    bool Version = false;
    bool NoClobber = false;   // -n: an existing output is kept and the input skipped
    bool Quiet = false;       // -q: no progress line, no summary
    std::optional<int> Jobs;  // -j: files converted at a time (unset: the usable cores)
    // Not an option: whether a conversion has a core to spare for writing its rows while it
    // decodes. Run clears it when every usable core converts a file of its own, where that
    // writer thread only competes with the decodes (a batch of 200 took 5 % longer with it).
    bool SpareCore = true;

    std::vector<std::string> Inputs;  // "-": standard input
    std::string Output;               // -o ("-": standard output)
    std::string Folder;               // -d
    std::optional<OutputKind> To;
};

// Bad command lines: the message says what is wrong.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws UsageError (its text in Lang) for anything that is not a complete, consistent command
// line.
Options ParseArguments(const std::vector<std::string>& Args, Language Lang = MessageLanguage());

// The settings that options give a loaded JPEG picture before it decodes, and a new one before
// it encodes.
void ApplyDecodeSettings(const Options& O, jpegpic::TJPEGImage& Picture);
void ApplyEncodeSettings(const Options& O, jpegpic::TJPEGImage& Picture);
// Whether a JPEG input written as JPEG must be decoded and encoded anew (an option that changes
// the encoding or the decoded picture); otherwise its bytes are copied.
bool Reencodes(const Options& O);

// Kind of output by its extension in any letter case: .bmp, .dib; .jpg, .jpeg, .jpe, .jfif.
std::optional<OutputKind> KindOfOutput(const std::string& FileName);
// Kind of input by its first bytes ("BM", FF D8, an icon directory); unset when none matches.
std::optional<InputKind> KindOfContent(const std::uint8_t* Head, std::size_t Size);
// FOLDER/<stem of Input>.<bmp|jpg>.
std::string OutputInFolder(const std::string& Folder, const std::string& Input, OutputKind Kind);

// Converts one file. Input "-" reads standard input to its end (at most the memory limit);
// Output "-" writes to StandardOutput. Gives the warnings (texts in Lang) of a conversion that
// succeeded; every failure passes on as an exception: the system's, or std::runtime_error with a
// text in Lang. Nothing is written when it fails.
std::vector<std::string> ConvertFile(const std::string& Input, const std::string& Output,
                                     OutputKind Kind, const Options& O,
                                     std::ostream& StandardOutput,
                                     Language Lang = MessageLanguage());

// The message for a PICVIEW_MAX_MEMORY value that is no byte count.
std::string BadLimitVariableText(const std::string& Raw);

// The help text in the given language, at most 80 columns wide.
std::string HelpText(Language Lang = MessageLanguage());

// The whole command: 0 when every input converted cleanly, 1 when any failed or the command line
// is wrong, 2 when all converted but some with warnings. Messages, warnings and (with -d) the
// summary go to Err, one whole line each; the progress of a batch goes to Err when ShowProgress
// (a terminal of Columns columns) is set.
int Run(const std::vector<std::string>& Args, std::ostream& Out, std::ostream& Err,
        bool ShowProgress, int Columns = 80);

}  // namespace picconv
