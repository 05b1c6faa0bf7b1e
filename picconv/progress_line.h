#pragma once
// The one line a batch shows its progress in on a terminal.
#include <cstddef>
#include <string>

namespace picconv {

// "[3/12] name", cut from the left of the name to fit in Columns - 1 columns, so that the line
// never wraps (a wrapped line cannot be cleared by returning to its start).
std::string ProgressLine(std::size_t Number, std::size_t Count, const std::string& Name,
                         int Columns);

}  // namespace picconv
