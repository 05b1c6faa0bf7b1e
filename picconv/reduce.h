#pragma once
// --scale for a picture that is no JPEG: the reduction a JPEG decode makes in its inverse DCT,
// made here by averaging.
#include "platform/bitmap.h"

namespace picconv {

// Picture reduced to 1/Factor of its width and height, rounded up as a JPEG decode rounds its
// reduced size: each pixel the mean (rounded) of its Factor × Factor block of the 24-bit form,
// the blocks at the right and bottom edges of the pixels there. Factor 1 leaves it as it is.
void ReduceBitmap(plat::TBitmap& Picture, int Factor);

}  // namespace picconv
