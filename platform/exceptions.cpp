/*
 * Throws two of the platform's exceptions for callers; neither function returns.
 */
#include "platform/exceptions.h"

namespace plat {

void OutOfMemoryError() { throw EOutOfMemory(); }

void Abort() { throw EAbort(""); }

}  // namespace plat
