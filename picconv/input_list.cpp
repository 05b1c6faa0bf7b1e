#include "picconv/input_list.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "picconv/inputs.h"
#include "platform/limits.h"

namespace picconv {

namespace fs = std::filesystem;

namespace {

// The whole list, from a file or standard input; like standard input as a picture, at most the
// memory limit (a list from a device without end is refused, not read till memory runs out).
std::string ReadList(const std::string& Name, Language L) {
    const bool standardInput = Name == "-";
    const int fd = standardInput ? STDIN_FILENO : ::open(Name.c_str(), O_RDONLY | O_CLOEXEC);
    auto fail = [&](std::string why = std::strerror(errno)) {
        return std::runtime_error(
            Say(L, txt::CannotReadList, {standardInput ? In(L, txt::StandardInput) : Name, why}));
    };
    if (fd < 0) throw fail();
    std::string list;
    char block[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const auto error = fail();
            if (!standardInput) ::close(fd);
            throw error;
        }
        if (n == 0) break;
        if (list.size() + static_cast<std::uint64_t>(n) > plat::CurrentLimits().MaxPixelBytes) {
            const auto error = fail(In(L, txt::ListOverLimit));
            if (!standardInput) ::close(fd);
            throw error;
        }
        list.append(block, static_cast<std::size_t>(n));
    }
    if (!standardInput) ::close(fd);
    return list;
}

bool Inside(const fs::path& Path, const fs::path& Root) {
    const auto [end, at] = std::mismatch(Root.begin(), Root.end(), Path.begin(), Path.end());
    return end == Root.end();
}

// One folder's entries: pictures to convert, folders to descend into (never through a link).
struct Walk {
    fs::path root;      // as given
    fs::path realRoot;  // its canonical form: links found below may point only inside it
    fs::path skip;      // the -d folder, when it exists: its outputs are not inputs again
};

void ReadFolder(const fs::path& Folder, const Walk& W, std::vector<Source>& Found,
                std::vector<fs::path>& Below, Language L) {
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(Folder, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(*it);
    if (ec) {
        Found.push_back({Folder.string(), "", Say(L, txt::CannotReadFolder, {ec.message()})});
        return;
    }
    std::sort(entries.begin(), entries.end());
    const std::string subfolder = Folder.lexically_relative(W.root).string();
    std::vector<fs::path> folders;
    for (const fs::directory_entry& e : entries) {
        const fs::file_status own = e.symlink_status(ec);
        if (fs::is_directory(own)) {
            if (W.skip.empty() || !fs::equivalent(e.path(), W.skip, ec))
                folders.push_back(e.path());
            continue;
        }
        if (!KindOfName(e.path().filename().string())) continue;
        if (fs::is_symlink(own)) {
            const fs::path target = fs::canonical(e.path(), ec);
            if (ec || !fs::is_regular_file(target, ec) || !Inside(target, W.realRoot)) continue;
        }
        Found.push_back({e.path().string(), subfolder == "." ? "" : subfolder, ""});
    }
    // Depth first, in name order: the last pushed is taken next.
    Below.insert(Below.end(), folders.rbegin(), folders.rend());
}

void AddFolder(const std::string& Root, const std::string& Skip, std::vector<Source>& Found,
               Language L) {
    std::error_code ec;
    Walk walk{Root, fs::canonical(Root, ec), {}};
    if (ec) {
        Found.push_back({Root, "", Say(L, txt::CannotReadFolder, {ec.message()})});
        return;
    }
    if (!Skip.empty()) {
        walk.skip = fs::canonical(Skip, ec);
        if (ec) walk.skip.clear();
    }
    std::vector<fs::path> pending{walk.root};
    while (!pending.empty()) {
        const fs::path folder = pending.back();
        pending.pop_back();
        ReadFolder(folder, walk, Found, pending, L);
    }
}

}  // namespace

std::vector<std::string> SplitNames(const std::string& List, bool NullSeparated) {
    std::vector<std::string> names;
    const char end = NullSeparated ? '\0' : '\n';
    std::size_t at = 0;
    while (at < List.size()) {
        std::size_t next = List.find(end, at);
        if (next == std::string::npos) next = List.size();
        if (next > at) {
            names.push_back(List.substr(at, next - at));
            if (names.back() == "-") names.back() = "./-";
        }
        at = next + 1;
    }
    return names;
}

std::vector<Source> ListInputs(const Options& O, Language L) {
    std::vector<std::string> names = O.Inputs;
    if (!O.FilesFrom.empty()) {
        std::vector<std::string> listed = SplitNames(ReadList(O.FilesFrom, L), O.NullSeparated);
        names.insert(names.end(), std::make_move_iterator(listed.begin()),
                     std::make_move_iterator(listed.end()));
    }
    std::vector<Source> sources;
    sources.reserve(names.size());
    for (std::string& name : names) {
        std::error_code ec;  // a folder named by the user is followed even through a link
        if (O.Recursive && name != "-" && fs::is_directory(fs::status(name, ec)))
            AddFolder(name, O.Folder, sources, L);
        else sources.push_back({std::move(name), "", ""});
    }
    return sources;
}

}  // namespace picconv
