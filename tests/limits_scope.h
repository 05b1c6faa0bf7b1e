#pragma once
// The process limits for the length of one test: set as the test needs, and whatever the test
// did to them, the previous ones again when the scope ends (a failed assertion included).
#include "platform/limits.h"

namespace testsupport {

class LimitsScope {
public:
    LimitsScope() : saved_(plat::CurrentLimits()) {}
    explicit LimitsScope(const plat::Limits& Limits) : LimitsScope() {
        plat::CurrentLimits() = Limits;
    }
    ~LimitsScope() { plat::CurrentLimits() = saved_; }
    LimitsScope(const LimitsScope&) = delete;
    LimitsScope& operator=(const LimitsScope&) = delete;

    plat::Limits& operator*() { return plat::CurrentLimits(); }
    plat::Limits* operator->() { return &plat::CurrentLimits(); }

private:
    plat::Limits saved_;
};

}  // namespace testsupport
