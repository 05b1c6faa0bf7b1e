#pragma once
// Saving without losing the file that was there.
//
// The usual way: the content is written to an unnamed file in the target's folder (O_TMPFILE),
// given a short temporary name (".pv-XXXXXX") only once it is complete and then renamed over the
// target; a new file takes its own name straight away. A save killed at any moment, even by
// SIGKILL, leaves the old file or the new one and nothing else. Where the file system has no
// unnamed files, the content goes to a named temporary ".pv-XXXXXX" instead. A temporary is named
// only where the rename will succeed. SIGINT, SIGTERM and SIGHUP remove any temporary name before
// they take their course (save_signals.h); a SIGKILL or a power cut on that path can leave the
// temporary behind, and no later save removes it.
//
// In place: a target with several hard links (a rename would split it from its other names), one
// whose owner or group the process cannot give back, one whose folder cannot take a new entry
// (EACCES or EPERM when the temporary is made), another user's file in a sticky folder and any file
// in an append-only folder is overwritten in place. The content is first written aside (an unnamed
// file beside the target or in the temporary folder, or memory), then the target's space is
// reserved with fallocate so that a full disk fails before a byte is overwritten; SIGINT, SIGTERM
// and SIGHUP wait until the copy is whole. This path is not crash-atomic: a SIGKILL or power cut
// while it copies leaves the target partly old and partly new.
#include <functional>
#include <string>

#include "platform/streams.h"

namespace plat {

// Calls Write with a stream for the new content of FileName (following a symbolic link to the
// file it names, but in a sticky world-writable folder only the process's own links and the
// folder owner's, as fs.protected_symlinks does), then puts it in place as described above. A
// replaced file keeps its permission bits (set-id bits included), its owner and group (it is
// written in place where the process cannot give them back), and its extended attributes (those
// the process may set); when a file is
// replaced, the content and then the folder are flushed to disk (fsync); a new file is not flushed.
// Only a regular file is written: a folder, FIFO, device or socket is refused without opening it.
// On any failure the target is untouched, nothing is left in its folder and the error passes on:
// EFCreateError "ﾌｧｲﾙ %s を作成できません" (full name) when the target cannot be created or
// replaced (a read-only existing file included, also for root; a full disk or no free inodes for
// the temporary), EWriteError when writing falls short or the space cannot be reserved, or
// whatever Write raised. Both carry the system's error number (SystemError) where there is one.
void SaveFileSafely(const std::string& FileName, const std::function<void(TStream*)>& Write);

// For tests: with false, saving behaves as on a file system without unnamed files (O_TMPFILE).
void AllowUnnamedTemporaries(bool Allowed);

}  // namespace plat
