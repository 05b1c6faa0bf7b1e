#pragma once
// What an input is: known by its first bytes, its name only where the content is no picture
// picconv reads, so that the matching reader gives its own error.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "picconv/messages.h"
#include "platform/streams.h"

namespace picconv {

enum class InputKind { Bmp, Jpeg, Icon };

// "BMP", "JPEG", "ICO".
const char* KindName(InputKind Kind);
// Kind of input by its first bytes ("BM", FF D8, an icon directory); unset when none matches.
std::optional<InputKind> KindOfContent(const std::uint8_t* Head, std::size_t Size);
// Kind of input by its extension in any letter case.
std::optional<InputKind> KindOfName(const std::string& FileName);

struct OpenedInput {
    std::unique_ptr<plat::TStream> Stream;  // at its start
    InputKind Kind = InputKind::Bmp;
    std::vector<std::string> Warnings;  // in the language asked for
};

// Opens Input ("-": standard input, a regular file as a named one, anything else read to its
// end, at most the memory limit, once its first bytes are a picture's) and finds its
// kind. Throws with a text in L when it is empty or no picture picconv reads.
OpenedInput OpenInput(const std::string& Input, Language L);

}  // namespace picconv
