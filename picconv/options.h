#pragma once
// The command line: what each option asks for, and whether the line is complete and consistent.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "jpeg_picture/jpeg.h"
#include "picconv/formats.h"
#include "picconv/messages.h"

namespace picconv {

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
    bool Strip = false;  // a JPEG written from a JPEG leaves out its metadata segments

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
    bool Recursive = false;           // -r: a folder input stands for the pictures under it
    std::string FilesFrom;            // --files-from: more inputs, one a line ("-": standard input)
    bool NullSeparated = false;       // -0: --files-from's names end in NUL bytes, not line ends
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
// line, an option that would do nothing for the output included. Parses as glibc's getopt_long
// does (combined short options, -j4, --jobs=4, unique abbreviations of long options, --), under
// a lock: its state is global, so no two threads parse at once.
Options ParseArguments(const std::vector<std::string>& Args, Language Lang = MessageLanguage());

// The settings that options give a loaded JPEG picture before it decodes, and a new one before
// it encodes.
void ApplyDecodeSettings(const Options& O, jpegpic::TJPEGImage& Picture);
void ApplyEncodeSettings(const Options& O, jpegpic::TJPEGImage& Picture);
// An option given that does nothing for an input of kind InputIsJpeg written as Kind (the input's
// kind is only known once it is read); empty when every option given acts on it.
std::string OptionUnusedFor(const Options& O, bool InputIsJpeg, OutputKind Kind);
// Whether a JPEG input written as JPEG must be decoded and encoded anew (an option that changes
// the encoding or the decoded picture); otherwise its bytes are copied.
bool Reencodes(const Options& O);

}  // namespace picconv
