/*
 * Scans the pattern once, left to right, copying plain characters and taking the next argument at
 * each %s or %d.
 */
#include "platform/format.h"

namespace plat {

namespace {

std::string ArgText(const FormatArg& Arg) {
    if (const auto* n = std::get_if<std::int64_t>(&Arg)) return std::to_string(*n);
    return std::get<std::string>(Arg);
}

}  // namespace

std::string Format(std::string_view pattern, std::initializer_list<FormatArg> args) {
    std::string out;
    out.reserve(pattern.size() + 16);
    auto next = args.begin();
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        // A percent sign in last place has no conversion after it and is copied.
        if (c != '%' || i + 1 == pattern.size()) {
            out += c;
            continue;
        }
        char conversion = pattern[i + 1];
        if (conversion == '%') {
            out += '%';
            ++i;
        } else if (conversion == 's' || conversion == 'd') {
            if (next != args.end()) out += ArgText(*next++);
            ++i;
        } else {
            // i stays put, so the next pass copies the letter: %x comes out as %x.
            out += c;  // not a directive of ours: kept as written
        }
    }
    return out;
}

}  // namespace plat
