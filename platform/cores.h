#pragma once
// How many cores this process may run on.

namespace plat {

// The cores of this process's affinity mask (sched_getaffinity); 1 when it cannot be read.
int UsableCores() noexcept;

}  // namespace plat
