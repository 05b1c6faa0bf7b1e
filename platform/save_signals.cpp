#include "platform/save_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

namespace plat::savesig {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kSignalCount = 3;
constexpr std::size_t kNameCapacity = 16;
constexpr std::size_t kSlotsPerBlock = 64;

// A slot's life: free → claimed by a save → creating (its name being made, the owner's thread
// holding the signals) → listed (the name exists) → claimed again or free. A handler removing a
// listed name marks it removing meanwhile, so that the owner neither frees the slot nor closes its
// folder under it.
enum SlotState : int { kFree, kClaimed, kCreating, kListed, kRemoving };

}  // namespace

struct Slot {
    std::atomic<int> state{kFree};
    int dirFd = -1;  // our own duplicate of the folder's handle: it stays valid while listed
    char name[kNameCapacity] = {};
};

namespace {

static_assert(std::atomic<int>::is_always_lock_free);

// Slots come in blocks that are added as saves need them and never freed, so that a handler can
// walk them at any moment.
struct Block {
    Slot slots[kSlotsPerBlock];
    std::atomic<Block*> next{nullptr};
    std::unique_ptr<Block> owned;  // the same as next
};
static_assert(std::atomic<Block*>::is_always_lock_free);

Block gFirstBlock;
std::mutex gMutex;  // claiming slots, adding blocks, installing and removing the handler
int gUsers = 0;
struct sigaction gPrevious[kSignalCount];
bool gInstalled[kSignalCount] = {};

std::atomic<int> gSignalled{0};  // a signal has come: no new names, no new copies in place
std::atomic<int> gCopies{0};     // copies in place under way
std::atomic<int> gDeferred{0};   // one bit per signal that came during a copy

int IndexOf(int Sig) {
    int i = 0;
    while (i < kSignalCount && kSignals[i] != Sig) ++i;
    return i;
}

void RemoveListedNames() {
    for (Block* b = &gFirstBlock; b != nullptr; b = b->next.load()) {
        for (Slot& slot : b->slots) {
            for (;;) {
                int state = slot.state.load();
                // A name being made: its thread holds the signals, so it is another thread, in
                // the middle of one system call. A name being removed: another thread's handler.
                if (state == kCreating || state == kRemoving) {
                    poll(nullptr, 0, 1);
                    continue;
                }
                if (state != kListed) break;
                if (slot.state.compare_exchange_strong(state, kRemoving)) {
                    unlinkat(slot.dirFd, slot.name, 0);
                    slot.state.store(kListed);
                    break;
                }
            }
        }
    }
}

// What the signal would have done without us. False when that ends the process.
bool TakeCourse(int Sig, siginfo_t* Info, void* Context) {
    const int i = IndexOf(Sig);
    if (i == kSignalCount) return true;
    const struct sigaction& previous = gPrevious[i];
    if ((previous.sa_flags & SA_SIGINFO) != 0) {
        previous.sa_sigaction(Sig, Info, Context);
    } else if (previous.sa_handler == SIG_DFL) {
        // The default action ends the process by this signal: it is blocked while this handler
        // runs and arrives as it returns.
        sigaction(Sig, &previous, nullptr);
        raise(Sig);
        return false;
    } else if (previous.sa_handler != SIG_IGN) {
        previous.sa_handler(Sig);
    }
    return true;
}

void OnSignal(int Sig, siginfo_t* Info, void* Context) {
    const int savedErrno = errno;
    int none = 0;
    gSignalled.compare_exchange_strong(none, Sig);
    if (gCopies.load() > 0) {
        // A file is being overwritten in place: its copy ends first, and raises this again.
        const int bit = 1 << IndexOf(Sig);
        gDeferred.fetch_or(bit);
        if (gCopies.load() > 0 || (gDeferred.fetch_and(~bit) & bit) == 0) {
            errno = savedErrno;
            return;
        }
        // The last copy ended meanwhile without seeing this signal: it is ours to handle.
    }
    RemoveListedNames();
    // Until the process has ended, other threads must neither make a name nor start a copy.
    if (TakeCourse(Sig, Info, Context)) gSignalled.store(0);  // the program's handler goes on
    errno = savedErrno;
}

// Under gMutex.
void Use() {
    if (gUsers++ > 0) return;
    for (int i = 0; i < kSignalCount; ++i) {
        gInstalled[i] = false;
        struct sigaction current {};
        if (sigaction(kSignals[i], nullptr, &current) != 0) continue;
        // An ignored signal ends nothing and interrupts nothing.
        if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN) continue;
        gPrevious[i] = current;
        struct sigaction ours {};
        ours.sa_sigaction = OnSignal;
        ours.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&ours.sa_mask);
        for (int s : kSignals) sigaddset(&ours.sa_mask, s);
        gInstalled[i] = sigaction(kSignals[i], &ours, nullptr) == 0;
    }
}

// Under gMutex.
void Unuse() {
    if (--gUsers > 0) return;
    for (int i = 0; i < kSignalCount; ++i) {
        if (!gInstalled[i]) continue;
        gInstalled[i] = false;
        // A handler installed after ours has taken over (and may chain to ours); leave it be.
        struct sigaction current {};
        if (sigaction(kSignals[i], nullptr, &current) == 0 &&
            (current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == OnSignal)
            sigaction(kSignals[i], &gPrevious[i], nullptr);
    }
}

// Under gMutex.
Slot* ClaimSlot() {
    for (Block* b = &gFirstBlock;; b = b->next.load()) {
        for (Slot& slot : b->slots) {
            int state = kFree;
            if (slot.state.compare_exchange_strong(state, kClaimed)) return &slot;
        }
        if (b->next.load() == nullptr) {
            try {
                b->owned = std::make_unique<Block>();
            } catch (const std::bad_alloc&) {
                return nullptr;
            }
            b->next.store(b->owned.get());
        }
    }
}

}  // namespace

TListedName::TListedName() = default;

TListedName::~TListedName() { Drop(); }

bool TListedName::Create(int DirFd, const char* Name, const std::function<bool()>& CreateFile) {
    const std::size_t length = std::strlen(Name);
    if (length >= kNameCapacity) {
        errno = ENAMETOOLONG;
        return false;
    }
    if (slot_ == nullptr) {
        const int fd = fcntl(DirFd, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return false;
        std::lock_guard<std::mutex> lock(gMutex);
        slot_ = ClaimSlot();
        if (slot_ == nullptr) {
            ::close(fd);
            errno = ENOMEM;
            return false;
        }
        slot_->dirFd = fd;
        Use();
    }
    std::memcpy(slot_->name, Name, length + 1);

    sigset_t held;
    sigset_t previous;
    sigemptyset(&held);
    for (int s : kSignals) sigaddset(&held, s);
    pthread_sigmask(SIG_BLOCK, &held, &previous);
    slot_->state.store(kCreating);
    bool made = false;
    int error = EINTR;
    if (gSignalled.load() == 0) {
        made = CreateFile();
        error = errno;
    }
    slot_->state.store(made ? kListed : kClaimed);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);  // a signal held back arrives here
    errno = error;
    return made;
}

void TListedName::Drop() {
    if (slot_ == nullptr) return;
    for (;;) {
        int state = kListed;
        if (slot_->state.compare_exchange_strong(state, kClaimed) || state != kRemoving) break;
        sched_yield();  // a handler on another thread is removing the name
    }
    ::close(slot_->dirFd);
    slot_->dirFd = -1;
    std::lock_guard<std::mutex> lock(gMutex);
    slot_->state.store(kFree);
    slot_ = nullptr;
    Unuse();
}

THeldSignals::THeldSignals() {
    {
        std::lock_guard<std::mutex> lock(gMutex);
        Use();
    }
    gCopies.fetch_add(1);
    held_ = gSignalled.load() == 0;
}

THeldSignals::~THeldSignals() {
    if (gCopies.fetch_sub(1) == 1) {
        const int deferred = gDeferred.exchange(0);
        for (int i = 0; i < kSignalCount; ++i)
            if ((deferred & (1 << i)) != 0) raise(kSignals[i]);
    }
    std::lock_guard<std::mutex> lock(gMutex);
    Unuse();
}

}  // namespace plat::savesig
