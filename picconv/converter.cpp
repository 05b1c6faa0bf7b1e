/*
 * Turns a command line into an exit status: a usage error gives 1, help or version gives 0, and
 * anything else goes to the batch, whose status is returned unchanged.
 */
#include "picconv/converter.h"

#include "picconv/batch.h"
#include "platform/limits.h"

#ifndef PICCONV_VERSION
// A build's own definition must be a quoted literal too, since Run joins it to its neighbours at
// compile time.
#define PICCONV_VERSION "unknown"
#endif

namespace picconv {

int Run(const std::vector<std::string>& Args, std::ostream& Out, std::ostream& Err,
        bool ShowProgress, int Columns) {
    const Language lang = MessageLanguage();
    Options o;
    try {
        o = ParseArguments(Args, lang);
    } catch (const UsageError& e) {
        Err << "picconv: " << OneLine(e.what()) << "\n" << In(lang, txt::TryHelp) << "\n";
        return 1;
    }
    if (o.Help) {
        Out << HelpText(lang);
        return 0;
    }
    if (o.Version) {
        Out << "picconv " PICCONV_VERSION "\n";
        return 0;
    }
    // Must come before RunBatch: the workers share the limit without a lock, so it may not change
    // once they start.
    if (o.MaxMemory) plat::SetMemoryLimit(*o.MaxMemory);
    return RunBatch(std::move(o), Out, Err, lang, ShowProgress, Columns);
}

}  // namespace picconv
