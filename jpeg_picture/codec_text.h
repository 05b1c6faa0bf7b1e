#pragma once
// The codec's own English texts: for an error number as the system reports it ("JPEG ｴﾗｰ #41"),
// and for the warnings a decode on this thread met. The window shows neither; the converter adds
// them to its messages.
#include <string>
#include <vector>

struct jpeg_common_struct;

namespace jpegpic {

// The library's code for a release-6a message number (or 1000 + the library's code, for what
// 6a lacks); -1 when the number names no message of the library.
int LibraryCodeOfSixA(int SixACode);

// The library's text for a release-6a message number, with the fields it cannot fill without the
// failed run left out ("Not a JPEG file"); empty when the number names no library message.
std::string CodecMessageText(int SixACode);

// Called by the codec bridge when the codec fails: keeps the library's text with the run's values
// filled, for the calling thread, until its next failure. Never throws.
void NoteCodecError(const jpeg_common_struct* Codec) noexcept;
// The text of the last codec failure on this thread when it had this release-6a number ("Maximum
// supported image dimension is 65500 pixels"); otherwise CodecMessageText(SixACode).
std::string CodecErrorText(int SixACode);

// Why the last decode on this thread that was refused with the work budget's code
// (kOverWorkBudgetCode) was refused, and the size of its picture:
//  - ScanWork: its scans would cost more than kScanWorkPlainDecodes plain decodes of the picture;
//  - ScansSendNothingNew: its scans send again coefficients already exact, or bits that
//    coefficients of 8-bit samples never have, for more than half a plain decode;
//  - OutputPasses: it would make more than 32 full-size output passes;
//  - NoPictureData: the data ends before a row of its (huge) picture;
//  - ReducedView: a reduced view decodes the full size, whose bitmap would take more than 4 times
//    the pixel-memory limit (which the memory limit sets).
inline constexpr int kScanWorkPlainDecodes = 4;
enum class TWorkRefusal {
    None,
    ScanWork,
    ScansSendNothingNew,
    OutputPasses,
    NoPictureData,
    ReducedView
};
struct WorkRefusalInfo {
    TWorkRefusal Reason = TWorkRefusal::None;
    int Width = 0, Height = 0;
};
WorkRefusalInfo LastWorkRefusal();

// Called by the codec bridge for every warning the codec raises: records the library's text with
// its fields filled, for the calling thread. Never throws.
void NoteCodecWarning(const jpeg_common_struct* Codec) noexcept;
// The warnings recorded on this thread since the last call, each distinct text once, oldest first
// (the first 16 at most).
std::vector<std::string> TakeCodecWarnings();

}  // namespace jpegpic
