#pragma once
// Overlapping a conversion's file work with its codec work: saving a JPEG picture's bitmap as a
// BMP file while it decodes, and reading a BMP file's pixels while they encode.
#include <string>

#include "jpeg_picture/jpeg.h"

namespace jpegpic {

// Saves the bitmap that Picture decodes to (at its settings) as a BMP file, safely as every save
// is: the file TBitmap::SaveToFile writes after assigning Picture to the bitmap. When the
// picture decodes now, into a regular file, the rows that are final are written from a thread of
// their own while later rows decode. Failures are those of the decode and of the save.
void SaveAsBMPWhileDecoding(TJPEGImage& Picture, const std::string& FileName);

// Loads the BMP file Input (as TBitmap::LoadFromFile does) and saves it through Target, whose
// encoding settings apply, as the JPEG file Output: the file TJPEGImage::SaveToFile writes after
// assigning the bitmap to Target. A 24-bit file's pixel rows are read by a thread of their own,
// the top row first, while the encoder takes the rows that have arrived.
void SaveBMPFileAsJPEG(const std::string& Input, TJPEGImage& Target, const std::string& Output);

}  // namespace jpegpic
