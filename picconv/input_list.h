#pragma once
// The inputs of a run: the command line's, then those of --files-from, with each folder under -r
// standing for the pictures below it.
#include <string>
#include <vector>

#include "picconv/messages.h"
#include "picconv/options.h"

namespace picconv {

struct Source {
    std::string Path;       // as given, or found under a folder
    std::string Subfolder;  // under -r: its folder's path below the folder given ("" at the top)
    std::string Failure;    // a folder that could not be read: the input fails with this text
};

// Throws std::runtime_error (a text in L) when the --files-from list cannot be read. Under -r a
// folder gives the files below it whose names say they are pictures (.bmp .dib .jpg .jpeg .jpe
// .jfif .ico), in name order; it descends into no link, and takes a link to a file only when
// that file is inside the folder given.
std::vector<Source> ListInputs(const Options& O, Language L);

// Splits a --files-from list: names end in a line end, or in a NUL byte; empty names are none.
// A name "-" is the file of that name, not standard input.
std::vector<std::string> SplitNames(const std::string& List, bool NullSeparated);

}  // namespace picconv
