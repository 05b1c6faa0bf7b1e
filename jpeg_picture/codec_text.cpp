#include "jpeg_picture/codec_text.h"

#include <cstdio>

#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <utility>

#include "jpeg_picture/internal/codec_bridge.h"

namespace jpegpic {

namespace {

// The library's message table, as its standard error handler carries it. Built once; read only.
struct MessageTable {
    const char* const* texts = nullptr;
    int last = 0;
    MessageTable() {
        jpeg_error_mgr standard{};
        jpeg_std_error(&standard);
        texts = standard.jpeg_message_table;
        last = standard.last_jpeg_message;
    }
    const char* Text(int Code) const {
        return Code >= 0 && Code <= last && texts != nullptr ? texts[Code] : nullptr;
    }
};

const MessageTable& Table() {
    static const MessageTable table;
    return table;
}

// Warnings are kept per thread: each conversion reads those of its own decode. Whoever never
// takes them (the window) keeps at most the first few.
thread_local std::vector<std::string> warnings;
constexpr std::size_t kMaxWarnings = 16;

// The last failure's library code and text, per thread like the warnings.
thread_local int failedCode = -1;
thread_local std::string failedText;

bool IsField(const std::string& Word) { return Word.find('%') != std::string::npos; }

// The library's text for the codec's current message, filled as its own format_message does: a
// string field or up to eight numbers. Empty for a code with no text.
std::string FilledText(const jpeg_error_mgr& E) {
    const char* text = Table().Text(E.msg_code);
    if (text == nullptr) return {};
    char buffer[JMSG_LENGTH_MAX + 80];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    if (std::strstr(text, "%s") != nullptr) {
        std::snprintf(buffer, sizeof buffer, text, E.msg_parm.s);
    } else {
        const int* p = E.msg_parm.i;
        std::snprintf(buffer, sizeof buffer, text, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]);
    }
#pragma GCC diagnostic pop
    return buffer;
}

}  // namespace

int LibraryCodeOfSixA(int SixACode) {
    const MessageTable& t = Table();
    for (int code = 0; code <= t.last; ++code)
        if (ReleaseSixACode(code) == SixACode) return code;
    return -1;
}

std::string CodecMessageText(int SixACode) {
    const int code = LibraryCodeOfSixA(SixACode);
    const char* text = code > 0 ? Table().Text(code) : nullptr;
    if (text == nullptr) return {};
    std::string s = text;
    const auto field = s.find('%');
    if (field == std::string::npos) return s;
    // "Not a JPEG file: starts with 0x%02x 0x%02x": what follows the colon needs the run's values.
    if (const auto colon = s.rfind(": ", field); colon != std::string::npos)
        return s.substr(0, colon);
    // "Invalid component ID %d in SOS": the words without a value.
    std::istringstream words(s);
    std::string out;
    for (std::string w; words >> w;) {
        if (IsField(w)) continue;
        if (!out.empty()) out += ' ';
        out += w;
    }
    return out;
}

void NoteCodecError(const jpeg_common_struct* Codec) noexcept {
    try {
        failedCode = -1;
        if (Codec == nullptr || Codec->err == nullptr) return;
        failedText = FilledText(*Codec->err);
        if (!failedText.empty()) failedCode = Codec->err->msg_code;
    } catch (...) {
        // The text a number alone gives is shown instead.
    }
}

std::string CodecErrorText(int SixACode) {
    if (failedCode >= 0 && ReleaseSixACode(failedCode) == SixACode) return failedText;
    return CodecMessageText(SixACode);
}

void NoteCodecWarning(const jpeg_common_struct* Codec) noexcept {
    try {
        if (Codec == nullptr || Codec->err == nullptr || warnings.size() >= kMaxWarnings) return;
        std::string s = FilledText(*Codec->err);
        if (s.empty()) return;
        if (std::find(warnings.begin(), warnings.end(), s) == warnings.end())
            warnings.push_back(std::move(s));
    } catch (...) {
        // A warning that cannot be kept is lost; the decode goes on.
    }
}

std::vector<std::string> TakeCodecWarnings() { return std::exchange(warnings, {}); }

}  // namespace jpegpic
