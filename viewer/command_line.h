#pragma once
// The program's command line: picview [--help | --version] [--] [FILE]
#include <optional>
#include <string>
#include <vector>

namespace viewer {

struct CommandLine {
    std::optional<std::string> File;  // opened at start as if chosen in the open dialog
    bool Help = false;
    bool Version = false;
    std::string Error;  // a usage error, in the user's language; empty when none
};

// Args are the arguments after the program's name, once Qt has taken its own (-platform and
// the like). A lone "-" is a file name; "--" ends the options.
CommandLine ParseCommandLine(const std::vector<std::string>& Args);

// The usage text in the user's language: Japanese under a Japanese locale (LC_ALL, LC_MESSAGES,
// LANG, the first one set), English otherwise.
std::string UsageText();
bool JapaneseLocale();

}  // namespace viewer
