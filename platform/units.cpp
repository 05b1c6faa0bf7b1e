/*
 * Starts units front to back and stops them back to front, with started_ marking how many are
 * running. The platform's own unit adds the icon and bitmap classes to TPicture's formats behind a
 * counter, so repeated starts register them once.
 */
#include "platform/units.h"

#include "platform/bitmap.h"
#include "platform/exceptions.h"
#include "platform/icon.h"
#include "platform/picture.h"

namespace plat {

void TUnitSequence::Initialize() {
    while (started_ < units_.size()) {
        units_[started_].Initialize();
        // Counted only once the start-up has returned, so a unit that throws here is not shut down
        // later.
        ++started_;
    }
}

void TUnitSequence::Finalize() {
    while (started_ > 0) {
        --started_;
        // Shut-down runs from a destructor too: one unit's failure must not stop the others.
        try {
            units_[started_].Finalize();
        } catch (...) {}
    }
}

namespace {
TUnitCounter platformCounter;
}  // namespace

void InitializeUnit() {
    if (!platformCounter.Enter()) return;
    TPicture::RegisterFileFormat("ico", msg::SIconDesc, ClassOf<TIcon>());
    TPicture::RegisterFileFormat("bmp", msg::SBitmapDesc, ClassOf<TBitmap>());
}

void FinalizeUnit() {
    if (!platformCounter.Leave()) return;
    TPicture::UnregisterGraphicClass(ClassOf<TBitmap>());
    TPicture::UnregisterGraphicClass(ClassOf<TIcon>());
    clipboard::Clear();
}

}  // namespace plat
