#pragma once
// The converter's logic, apart from the process entry so that tests can drive it.
//
// Threads: Run may convert several files at once (-j). Each file's picture objects are made, used
// and destroyed by the one worker that converts it; what the workers share is either read only
// once they start (the options, the limits, the JPEG default settings, the display description,
// the extension registry) or guards itself (the palette table, the message output of Run). The
// codec keeps its state in each run's own object (its message table is constant and its processor
// probe per thread), and the codec's warnings are kept per thread.
#include <ostream>
#include <string>
#include <vector>

// The units, for the tests and the program that drive the converter.
#include "picconv/convert_file.h"
#include "picconv/formats.h"
#include "picconv/inputs.h"
#include "picconv/messages.h"
#include "picconv/options.h"

namespace picconv {

// The whole command: 0 when every input converted cleanly, 1 when any failed or the command line
// is wrong, 2 when all converted but some with warnings. Messages, warnings and (with -d) the
// summary go to Err, one whole line each; the progress of a batch goes to Err when ShowProgress
// (a terminal of Columns columns) is set.
int Run(const std::vector<std::string>& Args, std::ostream& Out, std::ostream& Err,
        bool ShowProgress, int Columns = 80);

}  // namespace picconv
