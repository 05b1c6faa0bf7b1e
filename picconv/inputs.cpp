#include "picconv/inputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "picconv/formats.h"
#include "platform/exceptions.h"
#include "platform/limits.h"
#include "platform/picture.h"

namespace picconv {

namespace {

// The bytes an input's kind is told by.
constexpr std::size_t kHeadBytes = 64;

// Standard input. A regular file at its start (picconv - < file) is taken as a named one is,
// its size known before anything is read. Anything else is read to its end and refused once it
// passes the memory limit, and at once when its first bytes are no picture picconv reads.
std::unique_ptr<plat::TStream> OpenStandardInput(Language L) {
    struct stat st {};
    if (::fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode) &&
        ::lseek(STDIN_FILENO, 0, SEEK_CUR) == 0) {
        const int fd = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
        if (fd >= 0) return std::make_unique<plat::THandleStream>(fd);
    }
    auto data = std::make_unique<plat::TMemoryStream>();
    const std::uint64_t limit = plat::CurrentLimits().MaxPixelBytes;
    std::vector<std::uint8_t> block(std::size_t{1} << 16);
    bool looked = false;
    for (;;) {
        // The first bytes alone first, however the pipe hands them over.
        const std::size_t want =
            looked ? block.size() : kHeadBytes - static_cast<std::size_t>(data->GetSize());
        const ssize_t n = ::read(STDIN_FILENO, block.data(), want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw plat::EReadError(plat::msg::SReadError, errno);
        if (n > 0) {
            if (static_cast<std::uint64_t>(data->GetSize()) + static_cast<std::uint64_t>(n) > limit)
                plat::OutOfMemoryError();
            data->WriteBuffer(block.data(), n);
        }
        if (!looked && (n == 0 || static_cast<std::size_t>(data->GetSize()) == kHeadBytes)) {
            looked = true;
            const auto size = static_cast<std::size_t>(data->GetSize());
            if (size > 0 && !KindOfContent(static_cast<const std::uint8_t*>(data->Memory()), size))
                throw Failure(L, txt::UnknownContent);
        }
        if (n == 0) break;
    }
    data->SetPosition(0);
    return data;
}

// A named input: the file stream opens nothing but a regular file (or a link to one), without
// blocking on anything else; for that refusal the open error says why.
std::unique_ptr<plat::TStream> OpenNamedInput(const std::string& Name, Language L) {
    try {
        return std::make_unique<plat::TFileStream>(Name, plat::fmOpenRead);
    } catch (const plat::EFOpenError& e) {
        struct stat st {};
        if (::stat(Name.c_str(), &st) != 0 || S_ISREG(st.st_mode)) throw;
        const Text& why = S_ISDIR(st.st_mode) ? txt::IsFolder : txt::NotRegular;
        throw std::runtime_error(PlatformText(L, e.Message()) + ": " + In(L, why));
    }
}

}  // namespace

const char* KindName(InputKind Kind) {
    switch (Kind) {
        case InputKind::Bmp: return "BMP";
        case InputKind::Jpeg: return "JPEG";
        case InputKind::Icon: return "ICO";
    }
    return "";
}

std::optional<InputKind> KindOfContent(const std::uint8_t* Head, std::size_t Size) {
    if (Size >= 2 && Head[0] == 'B' && Head[1] == 'M') return InputKind::Bmp;
    if (Size >= 2 && Head[0] == 0xFF && Head[1] == 0xD8)
        return InputKind::Jpeg;  // the codec's own test
    // Type 1 an icon, 2 a cursor (its hot spot where an icon's entries give planes and depth);
    // the icon reader takes both.
    if (Size >= 6 && Head[0] == 0 && Head[1] == 0 && (Head[2] == 1 || Head[2] == 2) &&
        Head[3] == 0 && (Head[4] | Head[5]) != 0)
        return InputKind::Icon;
    return std::nullopt;
}

std::optional<InputKind> KindOfName(const std::string& FileName) {
    if (LowerExtension(FileName) == ".ico" || LowerExtension(FileName) == ".cur")
        return InputKind::Icon;
    const std::optional<OutputKind> written = KindOfOutput(FileName);
    if (!written) return std::nullopt;
    // The formats picconv writes that it also reads, by the same extensions.
    switch (*written) {
        case OutputKind::Bmp: return InputKind::Bmp;
        case OutputKind::Jpg: return InputKind::Jpeg;
    }
    return std::nullopt;
}

OpenedInput OpenInput(const std::string& Input, Language L) {
    OpenedInput in;
    in.Stream = Input == "-" ? OpenStandardInput(L) : OpenNamedInput(Input, L);
    const std::int64_t size = in.Stream->GetSize();
    if (size <= 0) throw Failure(L, txt::NothingToConvert);
    std::uint8_t head[kHeadBytes] = {};
    const auto headSize =
        static_cast<std::size_t>(in.Stream->Read(head, static_cast<std::int64_t>(sizeof head)));
    in.Stream->SetPosition(0);

    const std::optional<InputKind> byContent = KindOfContent(head, headSize);
    const std::optional<InputKind> byName = Input == "-" ? std::nullopt : KindOfName(Input);
    // Content the three readers do not recognise goes to the one its name picks, for that reader's
    // own error.
    const std::optional<InputKind> kind = byContent ? byContent : byName;
    if (!kind) throw Failure(L, txt::UnknownContent);
    in.Kind = *kind;
    if (!byContent) {
        // That reader refuses the data by its first bytes: hand it only those, not a file of any
        // size.
        auto first = std::make_unique<plat::TMemoryStream>();
        first->WriteBuffer(head, static_cast<std::int64_t>(headSize));
        first->SetPosition(0);
        in.Stream = std::move(first);
    }
    if (byContent && byName && *byContent != *byName)
        in.Warnings.push_back(
            Say(L, txt::ContentDiffers, {KindName(*byContent), plat::ExtractFileExt(Input)}));
    return in;
}

}  // namespace picconv
