#pragma once
// Saving without losing the file that was there: content goes to a new temporary file in the
// target's folder and replaces the target by a rename only once it is complete (and, when it
// replaces an existing file, flushed to disk).
#include <functional>
#include <string>

#include "platform/streams.h"

namespace plat {

// Calls Write with a stream over a new temporary file beside FileName (following a symbolic link
// to the file it names), then closes it and renames it over the target, keeping an existing
// file's permission bits. When a file is replaced, the temporary and then the folder are flushed
// to disk (fsync), so that a crash leaves the old content or the new; a new file is not flushed. On any failure the target is untouched, the temporary is removed and
// the error passes on: EFCreateError "ﾌｧｲﾙ %s を作成できません" (full name) when the target cannot
// be created or replaced (a read-only existing file included), EWriteError when writing falls
// short, or whatever Write raised.
void SaveFileSafely(const std::string& FileName, const std::function<void(TStream*)>& Write);

}  // namespace plat
