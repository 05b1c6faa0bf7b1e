#pragma once
// The one formatting helper for the system's texts: %s takes a string, %d a number, %% a percent.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace plat {

using FormatArg = std::variant<std::int64_t, std::string>;

// Arguments are used in order; a %s given a number prints it, a %d given a string prints it.
// Missing arguments format as nothing; surplus ones are ignored.
std::string Format(std::string_view pattern, std::initializer_list<FormatArg> args);

}  // namespace plat
