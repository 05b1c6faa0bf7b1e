#pragma once
// The tick count a test drives: replaced for the scope's lifetime, the real one again after
// (a failed assertion included).
#include <cstdint>

#include "platform/gdi.h"

namespace testsupport {

// Each reading moves Now on by Step and answers it: with Step 0 only Advance moves the clock;
// with kEveryCall each progress call of the codec gets past the 500 ms throttle.
class DrivenClock {
public:
    static constexpr std::uint32_t kEveryCall = 600;
    explicit DrivenClock(std::uint32_t Start = 1000, std::uint32_t StepBy = 0)
        : Now(Start), Step(StepBy) {
        // The platform keeps a copy of the function: the time lives here, in the object.
        plat::SetTickSource([this] { return Now += Step; });
    }
    ~DrivenClock() { plat::SetTickSource({}); }
    DrivenClock(const DrivenClock&) = delete;
    DrivenClock& operator=(const DrivenClock&) = delete;

    void Advance(std::uint32_t Ms) { Now += Ms; }

    std::uint32_t Now = 0;
    std::uint32_t Step = 0;
};

}  // namespace testsupport
