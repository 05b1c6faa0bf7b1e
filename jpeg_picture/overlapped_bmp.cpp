#include "jpeg_picture/overlapped_bmp.h"

#include <sys/stat.h>
#include <unistd.h>

#include "jpeg_picture/decode_observer.h"
#include "platform/bitmap.h"
#include "platform/bmp_band_writer.h"
#include "platform/read_ahead.h"
#include "platform/safe_file.h"
#include "platform/streams.h"

namespace jpegpic {

namespace {

// Bands go by pwrite() to their place: only into an empty regular file at its start.
bool TakesBands(plat::TStream* Stream) {
    auto* file = dynamic_cast<plat::THandleStream*>(Stream);
    struct stat st {};
    return file && fstat(file->Handle(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 &&
           lseek(file->Handle(), 0, SEEK_CUR) == 0;
}

}  // namespace

void SaveAsBMPWhileDecoding(TJPEGImage& Picture, const std::string& FileName) {
    plat::SaveFileSafely(FileName, [&](plat::TStream* Stream) {
        plat::TBitmap bitmap;
        if (!TakesBands(Stream)) {
            bitmap.Assign(&Picture);
            bitmap.SaveToStream(Stream);
            return;
        }
        plat::TBmpBandWriter writer(static_cast<plat::THandleStream*>(Stream)->Handle());
        {
            ScopedFinalRowsObserver observer(
                [&writer](const plat::TBitmap& Filled, int Rows) { writer.RowsFinal(Filled, Rows); });
            bitmap.Assign(&Picture);
        }
        writer.Finish(bitmap);
    });
}

void SaveBMPFileAsJPEG(const std::string& Input, TJPEGImage& Target, const std::string& Output) {
    plat::TFileStream file(Input, plat::fmOpenRead);
    plat::TBitmap bitmap;  // before the stream: its pixels outlive the thread that fills them
    plat::TReadAheadStream ahead(file.Handle());
    bitmap.LoadFromStream(&ahead);
    // Only the encoder waits for rows, and only for 24-bit ones it reads in place.
    if (bitmap.PixelFormat() != plat::pf24bit) ahead.Complete();
    Target.Assign(&bitmap);
    Target.SaveToFile(Output);
}

}  // namespace jpegpic
