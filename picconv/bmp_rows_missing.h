#pragma once
// A second walk over a BMP file's data for the rows it lacks, which the reader shows as 0.
#include <cstdint>
#include <utility>

#include "platform/streams.h"

namespace picconv {

// Rows a BMP file lacks, and its height; 0 rows when the file is complete or its layout is not
// one whose length follows from the header. Reads the stream.
std::pair<std::int64_t, std::int64_t> MissingBmpRows(plat::TStream& Stream);

}  // namespace picconv
