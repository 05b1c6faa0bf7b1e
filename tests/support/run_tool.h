#pragma once
// Runs a reference tool (djpeg, cjpeg, ...) for a test, without a shell.
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

extern char** environ;

namespace testsupport {

// Runs a program from PATH; its exit status, or -1 when it could not run or did not exit.
inline int RunTool(const std::vector<std::string>& Argv) {
    std::vector<char*> args;
    args.reserve(Argv.size() + 1);
    for (const auto& a : Argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace testsupport
