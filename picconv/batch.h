#pragma once
// Every input of a command line converted: the plan made before any work, the checks before
// anything is written, the order and read-ahead of the workers, and the retry alone of a file
// that ran out of memory beside others.
#include <ostream>

#include "picconv/messages.h"
#include "picconv/options.h"

namespace picconv {

// Makes the -d folder and converts every input of O; gives Run's exit status. Messages,
// warnings and the summary go to Err as Run describes.
int RunBatch(Options O, std::ostream& Out, std::ostream& Err, Language L, bool ShowProgress,
             int Columns);

}  // namespace picconv
