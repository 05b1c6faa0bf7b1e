#pragma once
// What the codec bridge's units give one another: the guard (codec_guard.cpp), the message codes
// (codec_codes.cpp), stream I/O (codec_io.cpp), memory (codec_memory.cpp), the work budget
// (work_budget.cpp) and progress (codec_progress.cpp). The rest of the picture unit uses
// codec_bridge.h.
//
// A callback that runs our C++ work for the codec parks whatever that work raised in the run and
// returns false for "jump back now"; its try/catch has ended by then, so the caller may JumpBack.
#include <cstdint>
#include <cstdio>
#include <exception>

#include <jpeglib.h>

#include "jpeg_picture/internal/codec_bridge.h"

namespace jpegpic {

// The run whose error record the codec object holds; null before one is installed.
CodecRun* RunOf(j_common_ptr cinfo) noexcept;
// Leaves through the jump point of the guard that made the current codec call.
[[noreturn]] void JumpBack(CodecRun* run) noexcept;
// Keeps e in the run for the guard to rethrow.
void Park(CodecRun* run, std::exception_ptr e) noexcept;

// EJPEG with the picture's message for a release-6a (or our own) code.
std::exception_ptr JpegErrorPtr(int code);

// Charges the scans and output passes begun since the last call; false when over the budget.
bool ChargeWork(CodecWork& W, j_decompress_ptr d) noexcept;
// Called where the data ends (or its scan data meets a marker) during a decode: false, with the
// failure parked, when the decode has read too little of the picture to go on from nothing.
bool EndOfDataStep(j_decompress_ptr cinfo) noexcept;

// Puts the charging methods into the run's codec memory manager.
void InstallCharging(CodecRun& run);
// Gives back to the memory budget all the run's codec memory is charged with.
void ReleaseCharges(CodecRun& run) noexcept;
// Sets the codec's share of the memory budget: what is left after Reserved.
void SetCodecMemoryLimit(CodecRun& run, std::uint64_t Reserved);

}  // namespace jpegpic
