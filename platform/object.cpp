/*
 * Assignment in two steps: Assign passes the work to the source's AssignTo, so either side can
 * supply a conversion by overriding its half; with neither overridden, the base forms end in
 * EConvertError.
 */
#include "platform/object.h"

#include "platform/exceptions.h"
#include "platform/format.h"

namespace plat {

void TPersistent::Assign(TPersistent* Source) {
    if (Source == nullptr) AssignError(nullptr);
    Source->AssignTo(this);
}

void TPersistent::AssignTo(TPersistent* Dest) {
    if (Dest != nullptr) Dest->AssignError(this);
    throw EConvertError(Format(msg::SAssignError, {ClassName(), std::string("nil")}));
}

void TPersistent::AssignError(TPersistent* Source) {
    throw EConvertError(Format(msg::SAssignError,
                               {Source ? Source->ClassName() : std::string("nil"), ClassName()}));
}

}  // namespace plat
