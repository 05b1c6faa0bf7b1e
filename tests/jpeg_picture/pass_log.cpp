// The test binary's definition of the decoder's output-pass seam: each pass goes to the PassLog
// alive at the time, if any. The program itself keeps the seam's empty default.
#include "decode_support.h"
#include "jpeg_picture/internal/decode.h"

namespace dtest {
namespace {
PassLog* current = nullptr;
}  // namespace

PassLog::PassLog() { current = this; }
PassLog::~PassLog() { current = nullptr; }

}  // namespace dtest

void jpegpic::OnOutputPass(int scan, bool final) {
    if (dtest::PassLog* log = dtest::current) {
        log->passes.push_back({scan, final});
        if (log->onPass) log->onPass(log->passes.back());
    }
}
