/*
 * Saves a picture as a BMP file, writing rows while the decode is still running if the output
 * takes bands, and otherwise decoding fully first. Either way, assigning the picture to the bitmap
 * starts any decode needed.
 */
#include "jpeg_picture/overlapped_bmp.h"

#include <sys/stat.h>
#include <unistd.h>

#include "jpeg_picture/internal/final_rows.h"
#include "platform/bitmap.h"
#include "platform/bmp_band_writer.h"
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
            // Scoped to the assignment, so the observer is gone before Finish runs.
            ScopedFinalRowsObserver observer([&writer](const plat::TBitmap& Filled, int Rows) {
                writer.RowsFinal(Filled, Rows);
            });
            bitmap.Assign(&Picture);
        }
        // Finish gets the whole bitmap: a picture with a cached bitmap is not decoded again, so
        // rows may not have been reported.
        writer.Finish(bitmap);
    });
}

}  // namespace jpegpic
