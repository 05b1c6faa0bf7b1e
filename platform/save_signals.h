#pragma once
// What SIGINT, SIGTERM and SIGHUP do to saves under way (used by safe_file.cpp only).
//
// A temporary name is put on a list before the file is created under it; the signals remove
// every listed name before they take their course (the program's own handler, or the default
// action). A signal that comes while a file is overwritten in place waits until the copy is
// whole, then takes its course. Once a signal has come, no save makes a new name or starts a
// copy in place, so that the process can end. The handler is installed while any save needs it
// and the program's handlers are put back afterwards; signals the program ignores stay ignored.
// Any number of saves, on any threads, may be under way at once; the handler takes no lock and
// allocates nothing.
#include <functional>

namespace plat::savesig {

// One temporary name on the list, for as long as the object lives.
class TListedName {
public:
    TListedName();
    ~TListedName();
    TListedName(const TListedName&) = delete;
    TListedName& operator=(const TListedName&) = delete;

    // Lists Name (at most 15 bytes) in the folder DirFd, then runs Create, which makes the file
    // under that name and gives false (errno set) when it could not. The signals are held back
    // on this thread meanwhile, so that neither a file without a listed name nor a listed name
    // without its file can be left by them; Create must not allocate (a handler on another
    // thread waits for it). False, errno EINTR, without calling Create once a signal has come;
    // when Create fails the name is taken off the list again.
    bool Create(int DirFd, const char* Name, const std::function<bool()>& CreateFile);

    // Takes the name off the list (it was removed or now belongs to another file).
    void Drop();

private:
    struct Slot* slot_ = nullptr;
};

// While it lives, SIGINT, SIGTERM and SIGHUP wait; the first that came is then raised again.
class THeldSignals {
public:
    THeldSignals();
    ~THeldSignals();
    THeldSignals(const THeldSignals&) = delete;
    THeldSignals& operator=(const THeldSignals&) = delete;

    // False once a signal has come: no copy may start then.
    bool Held() const { return held_; }

private:
    bool held_ = false;
};

}  // namespace plat::savesig
