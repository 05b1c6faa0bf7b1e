#pragma once
// Saving a JPEG picture's bitmap as a BMP file while it decodes. (The other way round, a BMP
// file's pixels read while they encode, is platform/read_ahead.h: the encoder awaits each row.)
#include <string>

#include "jpeg_picture/jpeg.h"

namespace jpegpic {

// Saves the bitmap that Picture decodes to (at its settings) as a BMP file, safely as every save
// is: the file TBitmap::SaveToFile writes after assigning Picture to the bitmap. When the
// picture decodes now, into a regular file, the rows that are final are written from a thread of
// their own while later rows decode. Failures are those of the decode and of the save.
void SaveAsBMPWhileDecoding(TJPEGImage& Picture, const std::string& FileName);

}  // namespace jpegpic
