/*
 * Turns the argument list into a CommandLine in one left-to-right pass and supplies the usage
 * text. Nothing is printed here and a bad argument doesn't stop the pass, so the caller can still
 * find Help set beside an Error and choose which to act on. Error wording and usage text both
 * follow the same locale test.
 */
#include "viewer/command_line.h"

#include <cstdlib>

namespace viewer {

bool JapaneseLocale() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        // The first non-empty variable decides alone: LC_ALL=C with LANG=ja_JP.UTF-8 gives
        // English. An empty one counts as unset.
        if (value && *value) return std::string(value).rfind("ja", 0) == 0;
    }
    return false;
}

CommandLine ParseCommandLine(const std::vector<std::string>& Args) {
    CommandLine out;
    const bool ja = JapaneseLocale();
    bool options = true;
    for (const std::string& a : Args) {
        // Only the first "--" is consumed; after it, "-x" or another "--" is taken as a file name.
        if (options && a == "--") {
            options = false;
        } else if (options && (a == "-h" || a == "--help")) {
            out.Help = true;
        } else if (options && a == "--version") {
            out.Version = true;
        } else if (options && a.size() > 1 && a[0] == '-') {
            // Reported only once Help and Version have been looked for in every argument.
            if (out.Error.empty())
                out.Error = ja ? "不明なオプションです: " + a : "unknown option: " + a;
        } else if (out.File) {
            // The first error is kept: "a.bmp b.bmp -x" reports b.bmp, not -x.
            if (out.Error.empty())
                out.Error = ja ? "開けるファイルは 1 つだけです: " + a
                               : "only one file can be opened: " + a;
        } else {
            out.File = a;
        }
    }
    return out;
}

std::string UsageText() {
    if (JapaneseLocale())
        return "使い方: picview [ファイル]\n"
               "BMP または JPEG の画像を表示します。ファイルを指定すると、起動時に\n"
               "「開く」で選んだときと同じように開きます。\n"
               "  -h, --help     この説明を表示して終了します\n"
               "      --version  バージョンを表示して終了します\n";
    return "Usage: picview [FILE]\n"
           "Shows a BMP or JPEG picture. A FILE given is opened at start exactly as if it\n"
           "had been chosen in the open dialog.\n"
           "  -h, --help     show this help and exit\n"
           "      --version  show the version and exit\n";
}

}  // namespace viewer
