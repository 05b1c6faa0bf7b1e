// What a call raised, in the form the platform tests compare.
#pragma once

#include <functional>
#include <string>

#include "platform/exceptions.h"

// "<class>: <message>" of the platform exception f raised, or "(none)".
inline std::string ErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const plat::Exception& e) {
        return e.ClassName() + ": " + e.Message();
    }
    return "(none)";
}
