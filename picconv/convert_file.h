#pragma once
// One file's conversion: open, read by its kind, write in the output's format.
#include <ostream>
#include <string>
#include <vector>

#include "picconv/formats.h"
#include "picconv/messages.h"
#include "picconv/options.h"

namespace picconv {

// Converts one file. Input "-" reads standard input (OpenInput);
// Output "-" writes to StandardOutput. Gives the warnings (texts in Lang) of a conversion that
// succeeded; every failure passes on as an exception: the system's, or std::runtime_error with a
// text in Lang. Nothing is written when it fails.
std::vector<std::string> ConvertFile(const std::string& Input, const std::string& Output,
                                     OutputKind Kind, const Options& O,
                                     std::ostream& StandardOutput,
                                     Language Lang = MessageLanguage());

}  // namespace picconv
