// The two conversion commands of the File menu.
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

#include "jpeg_picture/jpeg.h"
#include "platform/byte_order.h"
#include "viewer_fixture.h"

namespace viewer_test {
namespace {

using plat::Le16;
using plat::Le32;

// Width and height from a JPEG's header, read by libjpeg; {0,0} when it is not one.
std::pair<int, int> JpegSize(const std::vector<std::uint8_t>& Bytes) {
    // libjpeg's standard error manager exits the process on a fatal error, and an empty source is
    // one, so an empty result is turned into {0,0} here and fails the size comparison instead.
    if (Bytes.size() < 4) return {0, 0};
    jpeg_decompress_struct d{};
    jpeg_error_mgr err{};
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, Bytes.data(), static_cast<unsigned long>(Bytes.size()));
    // The header alone holds the stored size, so no decompression is started and the object can be
    // destroyed straight after.
    jpeg_read_header(&d, TRUE);
    std::pair<int, int> size{static_cast<int>(d.image_width), static_cast<int>(d.image_height)};
    jpeg_destroy_decompress(&d);
    return size;
}

// Compared as a whole string, so the half-width katakana must match the dialog's filter exactly.
constexpr const char* kJpegFilter = "JPEGﾌｧｲﾙ(*.jpg)|*.jpg";
constexpr const char* kBmpFilter = "BMPﾌｧｲﾙ(*.bmp)|*.bmp";

// Each name goes through the save dialog with the same bitmap open. A name without an extension
// gains .jpg; one ending in .JPG or .jpeg yields neither a file nor an error, so the accepted
// extension is case-sensitive.
TEST_F(ViewerTest, BmpToJpegWritesOnlyExactJpgNames) {
    WriteQuadrantBmp(Path("pic.bmp"), 37, 23);
    Open(Path("pic.bmp"));
    struct Case {
        const char* Typed;
        const char* Written;  // null: nothing
    };
    for (const Case& c : {Case{"out.jpg", "out.jpg"}, Case{"plain", "plain.jpg"},
                          Case{"upper.JPG", nullptr}, Case{"long.jpeg", nullptr}}) {
        SCOPED_TRACE(c.Typed);
        Answer(Path(c.Typed));
        Choose(F->BMPJPEG1);
        EXPECT_TRUE(errors_.empty());
        EXPECT_EQ(uses_.back().Filter, kJpegFilter);
        EXPECT_EQ(uses_.back().DefaultExt, "jpg");
        EXPECT_EQ(uses_.back().Class, "TSavePictureDialog");
        if (c.Written) {
            EXPECT_EQ(JpegSize(ReadAll(c.Written)), std::make_pair(37, 23));
        } else {
            EXPECT_FALSE(Exists(c.Typed));
        }
    }
    // Counting the folder catches a file written under some other name, such as upper.JPG.jpg,
    // which the check by typed name would miss.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3)
        << "pic.bmp and two JPEGs";
    // Settings stay set; the shown picture and the menu are untouched.
    EXPECT_EQ(F->SavePictureDialog1->Filter, kJpegFilter);
    EXPECT_EQ(F->Image1->Picture.Graphic()->ClassName(), "TBitmap");
    EXPECT_EQ(MenuState(), "1 0 0");
}

TEST_F(ViewerTest, BmpToJpegOfAJpegCopiesItsBytes) {
    WriteQuadrantJpeg(Path("photo.JPG"), 64, 48);
    Open(Path("photo.JPG"));
    auto* shown = dynamic_cast<jpegpic::TJPEGImage*>(F->Image1->Picture.Graphic());
    ASSERT_NE(shown, nullptr);
    // 64 x 48 at a quarter in gray would be shown as 16 x 12. Encoding that picture again could
    // not give back the original file, so equal bytes show that the stored JPEG data was written.
    shown->SetScaleRatio(jpegpic::Ratio1to4);
    shown->SetGrayscaleMode(true);
    Grab();
    Answer(Path("copy.jpg"));
    Choose(F->BMPJPEG1);
    EXPECT_TRUE(errors_.empty());
    EXPECT_EQ(ReadAll("copy.jpg"), ReadAll("photo.JPG"));
    EXPECT_EQ(shown->ScaleRatio(), jpegpic::Ratio1to4);
    EXPECT_TRUE(shown->GrayscaleMode());
}

struct BmpInfo {
    std::uint32_t FileSize, Offset, Width, Height, ColoursUsed, ImageSize;
    std::uint16_t Bits;
};
// Reads the 14-byte file header and the 40-byte info header. A short file is recorded as a failure
// and gives zeros; ASSERT cannot be used because the function returns a value.
BmpInfo ReadInfo(const std::vector<std::uint8_t>& B) {
    EXPECT_GE(B.size(), 54u);
    if (B.size() < 54) return {};
    EXPECT_EQ(B[0], 'B');
    EXPECT_EQ(B[1], 'M');
    EXPECT_EQ(Le32(B, 14), 40u);
    // The order is that of the struct's members, not of the file: the colour count at 46 comes
    // before the image size at 34.
    return {Le32(B, 2),  Le32(B, 10), Le32(B, 18), Le32(B, 22),
            Le32(B, 46), Le32(B, 34), Le16(B, 28)};
}

// Saves one JPEG twice under different menu settings without reopening it: first as 160 x 120 with
// 8 bits, a quarter of 640 x 480, then at full size with 24 bits.
TEST_F(ViewerTest, JpegToBmpWritesWhatIsShown) {
    WriteQuadrantJpeg(Path("photo.jpg"), 640, 480);
    Open(Path("photo.jpg"));
    Choose(F->N141);
    Choose(F->N4);
    Grab();
    Answer(Path("a.bmp"));
    Choose(F->JPEGBMP1);
    ASSERT_TRUE(errors_.empty()) << errors_.front();
    auto small = ReadAll("a.bmp");
    ASSERT_GE(small.size(), 1078u);
    BmpInfo s = ReadInfo(small);
    EXPECT_EQ(s.Bits, 8);
    EXPECT_EQ(s.Width, 160u);
    EXPECT_EQ(s.Height, 120u);
    // 14 + 40 bytes of headers and 256 palette entries of 4 bytes: 54 + 1024 = 1078.
    EXPECT_EQ(s.Offset, 1078u);
    EXPECT_EQ(s.ColoursUsed, 256u);
    EXPECT_EQ(s.FileSize, small.size());
    for (int i = 0; i < 16; ++i) {
        const std::uint8_t* e = &small[54 + 4 * i];
        EXPECT_TRUE(e[0] == e[1] && e[1] == e[2] && e[3] == 0) << "entry " << i << " is not a gray";
    }
    EXPECT_EQ(uses_.back().Filter, kBmpFilter);
    EXPECT_EQ(uses_.back().DefaultExt, "bmp");

    // There is no Grab between these choices and the save, unlike before the first one, so the
    // file must follow the new settings without the test asking for a paint.
    Choose(F->N111);
    Choose(F->N3);
    Answer(Path("b"));  // the dialog adds .bmp
    Choose(F->JPEGBMP1);
    ASSERT_TRUE(errors_.empty()) << errors_.front();
    auto full = ReadAll("b.bmp");
    // 54 header bytes and the 3 bytes of the first pixel, which is read below.
    ASSERT_GE(full.size(), 57u);
    BmpInfo f = ReadInfo(full);
    EXPECT_EQ(f.Bits, 24);
    EXPECT_EQ(f.Width, 640u);
    EXPECT_EQ(f.Height, 480u);
    EXPECT_EQ(f.Offset, 54u);
    // 640 * 3 = 1920 is already a multiple of 4, so the rows carry no padding.
    EXPECT_EQ(f.FileSize, 54u + 640 * 3 * 480);
    // Bottom row first: the first pixel is from the blue quadrant (blue, green, red order).
    EXPECT_TRUE(Near(QColor(full[56], full[55], full[54]), QColor(0, 0, 210)));
    EXPECT_EQ(MenuState(), "0 1 1");
}

// BMP rows are padded to a multiple of 4 bytes. Width 3 takes 9 bytes in colour, padded to 12, and
// 3 in gray, padded to 4; width 4 needs no padding in either mode.
TEST_F(ViewerTest, JpegToBmpRowPadding) {
    struct Case {
        int Width;
        bool Gray;
        std::uint32_t RowBytes;
    };
    for (const Case& c :
         {Case{3, false, 12}, Case{3, true, 4}, Case{4, true, 4}, Case{4, false, 12}}) {
        SCOPED_TRACE(std::to_string(c.Width) + (c.Gray ? " gray" : " colour"));
        std::string name = "w" + std::to_string(c.Width) + ".jpg";
        WriteQuadrantJpeg(Path(name), c.Width, 5);
        Open(Path(name));
        // Colour is never chosen: the last case expects it right after two gray ones, so a newly
        // opened picture must not inherit the gray setting.
        if (c.Gray) Choose(F->N4);
        Answer(Path("out.bmp"));
        Choose(F->JPEGBMP1);
        EXPECT_TRUE(errors_.empty()) << errors_.front();
        // The file is not read after an error, and the list is emptied so that the next case is
        // not blamed for this one.
        if (!errors_.empty()) {
            errors_.clear();
            continue;
        }
        auto b = ReadAll("out.bmp");
        BmpInfo i = ReadInfo(b);
        EXPECT_EQ(i.ImageSize, c.RowBytes * 5);
        EXPECT_EQ(b.size(), (c.Gray ? 1078u : 54u) + c.RowBytes * 5) << "nothing after the pixels";
    }
}

// A JPEG that opens but cannot be decoded: the paint shows the codec's error, and "JPEG→BMP" then
// shows that error again and neither creates a file nor replaces an existing one.
TEST_F(ViewerTest, JpegToBmpAfterAFailedPaintWritesNothing) {
    WriteQuadrantJpeg(Path("good.jpg"), 40, 24);
    std::vector<std::uint8_t> table = ReadAll("good.jpg");
    // Finds the baseline frame header, FF C0. Marker, length, precision, height, width and
    // component count take 10 bytes; the first component's id and sampling follow at 10 and 11,
    // its table number at 12. The loop bound keeps that last index inside the file.
    for (std::size_t i = 0; i + 12 < table.size(); ++i)
        if (table[i] == 0xFF && table[i + 1] == 0xC0) {
            table[i + 12] = 3;  // the first component's quantisation table: one no DQT defines
            break;
        }
    WriteBytes(Path("table.jpg"), table);
    WriteBytes(Path("empty.jpg"), {});
    const std::vector<std::uint8_t> old{'o', 'l', 'd'};
    WriteBytes(Path("kept.bmp"), old);
    struct Case {
        const char* Name;
        const char* Message;
    };
    for (const Case& c : {Case{"table.jpg", "JPEG ｴﾗｰ #51."}, Case{"empty.jpg", "JPEG ｴﾗｰ #41."}}) {
        SCOPED_TRACE(c.Name);
        errors_.clear();
        Open(Path(c.Name));
        Grab();
        EXPECT_EQ(errors_, std::vector<std::string>{c.Message}) << "the paint's error, once";
        for (const char* Target : {"new.bmp", "kept.bmp"}) {
            // Without this the paint's error would still be listed, and the command's own could
            // not be told from it.
            errors_.clear();
            Answer(Path(Target));
            Choose(F->JPEGBMP1);
            EXPECT_EQ(errors_, std::vector<std::string>{c.Message}) << Target;
        }
        EXPECT_FALSE(Exists("new.bmp"));
        EXPECT_EQ(ReadAll("kept.bmp"), old);
    }
}

TEST_F(ViewerTest, IconCannotBecomeAJpeg) {
    // One 2x2 32-bit entry with its mask.
    std::vector<std::uint8_t> ico{0, 0, 1, 0, 1, 0, 2, 2, 0, 0, 1, 0, 32, 0};
    // The info header, 2 x 2 pixels of 4 bytes, and a mask of 2 rows padded to 4 bytes each.
    const std::uint32_t dib = 40 + 16 + 8;
    for (int i = 0; i < 4; ++i) ico.push_back(static_cast<std::uint8_t>(dib >> (8 * i)));
    // The image starts after the 6-byte directory header and its single 16-byte entry.
    for (int i = 0; i < 4; ++i) ico.push_back(static_cast<std::uint8_t>(22 >> (8 * i)));
    // The height is 4 for a 2 x 2 icon because it counts the colour rows and the mask rows
    // together.
    const std::uint8_t header[40] = {40, 0, 0, 0, 2, 0, 0, 0, 4, 0, 0, 0, 1, 0, 32, 0};
    ico.insert(ico.end(), header, header + 40);
    for (int i = 0; i < 4; ++i) ico.insert(ico.end(), {0x20, 0x40, 0xC0, 0xFF});
    ico.insert(ico.end(), 8, 0);
    WriteBytes(Path("x.ico"), ico);
    Open(Path("x.ico"));
    ASSERT_TRUE(errors_.empty()) << errors_.front();
    ASSERT_EQ(F->Image1->Picture.Graphic()->ClassName(), "TIcon");
    Grab();
    EXPECT_EQ(MenuState(), "1 0 0");
    Answer(Path("icon.jpg"));
    Choose(F->BMPJPEG1);
    // The command can be chosen for an icon, but the assignment to a JPEG fails; the message is
    // shown and no file appears.
    EXPECT_EQ(errors_, std::vector<std::string>{"TIcon を TJPEGImage に代入することはできません."});
    EXPECT_FALSE(Exists("icon.jpg"));
}

// A .jpg name accepted in the BMP command's dialog is passed over silently: no error, no out.bmp,
// and the JPEG written earlier keeps its bytes.
TEST_F(ViewerTest, FileNameIsSharedByBothCommands) {
    WriteQuadrantBmp(Path("pic.bmp"), 8, 8);
    Open(Path("pic.bmp"));
    Answer(Path("out.jpg"));
    Choose(F->BMPJPEG1);
    auto written = ReadAll("out.jpg");
    // An empty result would make the final comparison meaningless, since two empty reads are
    // equal.
    ASSERT_FALSE(written.empty());
    WriteQuadrantJpeg(Path("photo.jpg"), 16, 16);
    Open(Path("photo.jpg"));
    Answer(Path("out.jpg"));  // accepted as offered
    Choose(F->JPEGBMP1);
    EXPECT_EQ(uses_.back().FileName, Path("out.jpg"));
    EXPECT_EQ(uses_.back().Filter, kBmpFilter);
    EXPECT_TRUE(errors_.empty());
    EXPECT_FALSE(Exists("out.bmp"));
    EXPECT_EQ(ReadAll("out.jpg"), written);
}

// The name ends in .bmp, so the command gets as far as creating the file and fails on the absent
// folder. The message carries the full path, and the menu stays as it is for an open JPEG.
TEST_F(ViewerTest, SaveErrorsReachTheDisplay) {
    WriteQuadrantJpeg(Path("photo.jpg"), 16, 16);
    Open(Path("photo.jpg"));
    Answer(Path("missing/a.bmp"));
    Choose(F->JPEGBMP1);
    EXPECT_EQ(errors_,
              std::vector<std::string>{"ﾌｧｲﾙ " + Path("missing/a.bmp") + " を作成できません."});
    EXPECT_EQ(MenuState(), "0 1 1");
}

}  // namespace
}  // namespace viewer_test
