// The picture container: registry, load from file, the extension rule; the graphic base.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/bitmap.h"
#include "platform/exceptions.h"
#include "platform/icon.h"
#include "platform/picture.h"
#include "tests/platform/error_of.h"
#include "tests/temp_dir_test.h"

using namespace plat;
namespace fs = std::filesystem;

namespace {

// A graphic whose stream form is its bytes; a first byte 'X' makes loading fail.
class TTestGraphic : public TGraphic {
public:
    std::string ClassName() const override { return "TTestGraphic"; }
    void Draw(TCanvas*, const TRect&) override {}
    bool GetEmpty() override { return bytes.empty(); }
    int GetHeight() override { return 1; }
    // The width is the byte count, so a test can tell from the container's width which content it
    // holds: "abc" gives 3. The setters do nothing because the size follows from the bytes alone.
    int GetWidth() override { return static_cast<int>(bytes.size()); }
    void SetHeight(int) override {}
    void SetWidth(int) override {}
    // Takes everything from the stream's current position to its end, so no length needs to be
    // stored with the data.
    void LoadFromStream(TStream* Stream) override {
        Progress(this, psStarting, 0, false, Rect(0, 0, 0, 0), "");
        std::string b(static_cast<std::size_t>(Stream->GetSize() - Stream->GetPosition()), '\0');
        Stream->ReadBuffer(b.data(), static_cast<std::int64_t>(b.size()));
        // Thrown before bytes is assigned, so a failed load leaves this object's earlier content
        // as it was.
        if (!b.empty() && b[0] == 'X') throw EInvalidGraphic("bad test data");
        bytes = b;
        Changed(this);  // must not reach the container while loading
    }
    // Writes the bare bytes with no header, the exact form LoadFromStream takes back. The "Data"
    // test relies on this when it compares the property with the letters of "pixels".
    void SaveToStream(TStream* Stream) override {
        Stream->WriteBuffer(bytes.data(), static_cast<std::int64_t>(bytes.size()));
    }
    void LoadFromClipboardFormat(std::uint16_t, THandle, HPALETTE) override {}
    void SaveToClipboardFormat(std::uint16_t&, THandle&, HPALETTE&) override {}
    using TGraphic::WriteDataRule;
    std::string bytes;
};

// Behaves like its base but is a class of its own, so tests can tell a difference of class from a
// difference of content.
class OtherGraphic : public TTestGraphic {
public:
    std::string ClassName() const override { return "OtherGraphic"; }
};

class PictureTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        // The mixed case is deliberate input for the registry test, which expects to find the
        // extension stored as "tst". The registry is reached through static calls and outlasts the
        // fixture, hence the removal in TearDown.
        TPicture::RegisterFileFormat("TsT", "test", ClassOf<TTestGraphic>());
    }
    void TearDown() override {
        TPicture::UnregisterGraphicClass(ClassOf<TTestGraphic>());
        // Runs after every test of the fixture, also when the class was never registered or is
        // already gone. It matters when a test stops before its own unregister call.
        TPicture::UnregisterGraphicClass(ClassOf<OtherGraphic>());
        TempDirTest::TearDown();
    }
    std::string Write(const std::string& name, const std::string& content) {
        std::string path = Path(name);
        // The temporary stream is closed at the end of this statement, so the content is in the
        // file before the path is returned.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
};

}  // namespace

// The extension runs from the last '.' after the last '/', dot included, and is empty when there
// is no such dot. So "archive.tar.gz" gives ".gz", and "trailing." gives just ".".
TEST(ExtractFileExtTest, ExtensionRule) {
    struct Case {
        const char* name;
        const char* ext;
    };
    const Case cases[] = {
        {"photo.jpg", ".jpg"},
        {"/a/b/photo.JPEG", ".JPEG"},
        {"archive.tar.gz", ".gz"},
        {"/photos.old/readme", ""},  // the dot is in a folder name
        {"photos.old/", ""},
        {"noext", ""},
        {"", ""},
        {"trailing.", "."},
        {"/x/.hidden", ".hidden"},
        {"C:photo", ""},  // ':' is an ordinary character here
        {"a.b:c", ".b:c"},
        {"a\\b.c\\d", ".c\\d"},          // and so is '\'
        {"写真.ﾋﾞｯﾄﾏｯﾌﾟ", ".ﾋﾞｯﾄﾏｯﾌﾟ"},  // multi-byte characters are never '.' or '/'
        {"/写真.d/画像", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ExtractFileExt(c.name), c.ext) << c.name;
}

TEST_F(PictureTest, RegistryIsLowerCasedAndSearchedNewestFirst) {
    auto formats = TPicture::FileFormats();
    ASSERT_FALSE(formats.empty());
    // SetUp has just registered this format, so it is the last entry. Extensions are kept without
    // the dot.
    EXPECT_EQ(formats.back().Extension, "tst");
    EXPECT_EQ(TPicture::FindGraphicClass("TST"), ClassOf<TTestGraphic>());
    EXPECT_EQ(TPicture::FindGraphicClass("tst"), ClassOf<TTestGraphic>());
    // Both classes now claim "tst". The later one wins, and removing it uncovers the earlier one
    // again instead of leaving the extension unknown.
    TPicture::RegisterFileFormat("tst", "other", ClassOf<OtherGraphic>());
    EXPECT_EQ(TPicture::FindGraphicClass("Tst"), ClassOf<OtherGraphic>());
    TPicture::UnregisterGraphicClass(ClassOf<OtherGraphic>());
    EXPECT_EQ(TPicture::FindGraphicClass("tst"), ClassOf<TTestGraphic>());
    EXPECT_EQ(TPicture::FindGraphicClass(""), nullptr);
    EXPECT_EQ(TPicture::FindGraphicClass("gif"), nullptr);
    EXPECT_EQ(TPicture::FindGraphicClass("BMP"), ClassOf<TBitmap>());
}

TEST_F(PictureTest, UnknownExtensionIsRefusedBeforeTheFileIsOpened) {
    TPicture picture;
    picture.LoadFromFile(Write("ok.tst", "abc"));
    TGraphic* shown = picture.Graphic();
    const std::string prefix = "EInvalidGraphic: 拡張子 .";
    // An attempt to open a missing file would end in EFOpenError, as the next test shows. Getting
    // EInvalidGraphic here proves that the extension was judged first.
    EXPECT_EQ(ErrorOf([&] { picture.LoadFromFile("/nowhere/x.gif"); }),
              prefix + "gif の画像形式は処理できません");
    // The lookup ignores case, but the message repeats the extension as it was typed.
    EXPECT_EQ(ErrorOf([&] { picture.LoadFromFile("/nowhere/X.GIF"); }),
              prefix + "GIF の画像形式は処理できません");
    // A name without an extension and one ending in a bare dot give the same message, with nothing
    // after the dot.
    EXPECT_EQ(ErrorOf([&] { picture.LoadFromFile("/photos.old/readme"); }),
              prefix + " の画像形式は処理できません");
    EXPECT_EQ(ErrorOf([&] { picture.LoadFromFile("/nowhere/x."); }),
              prefix + " の画像形式は処理できません");
    EXPECT_EQ(picture.Graphic(), shown) << "the current graphic stays";
}

TEST_F(PictureTest, FailedLoadKeepsTheCurrentGraphic) {
    TPicture picture;
    int changes = 0;
    picture.OnChange = [&](TObject*) { ++changes; };
    picture.LoadFromFile(Write("ok.tst", "abc"));
    ASSERT_EQ(changes, 1);
    TGraphic* shown = picture.Graphic();
    const std::string missing = (dir_ / "missing.bmp").string();
    // "bmp" is a registered extension, so this load passes the extension check and fails on
    // opening.
    EXPECT_EQ(ErrorOf([&] { picture.LoadFromFile(missing); }),
              "EFOpenError: ﾌｧｲﾙ " + missing + " は開けません");
    // This one fails later still: the file opens, and the leading 'X' makes the graphic's own
    // LoadFromStream throw.
    EXPECT_EQ(ErrorOf([&] { picture.LoadFromFile(Write("bad.TST", "Xyz")); }),
              "EInvalidGraphic: bad test data");
    EXPECT_EQ(picture.Graphic(), shown);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(picture.Width(), 3);
}

// Progress reaches the container while loading, change notifications only after success.
TEST_F(PictureTest, NotificationsAreForwarded) {
    TPicture picture;
    std::vector<std::string> events;
    picture.OnProgress = [&](TObject* Sender, TProgressStage Stage, std::uint8_t, bool,
                             const TRect&, const std::string&) {
        // The sender of a progress event is the graphic being loaded, whereas a change event names
        // the picture itself.
        events.push_back("progress " + std::to_string(Stage) + " " +
                         dynamic_cast<TGraphic*>(Sender)->ClassName());
    };
    picture.OnChange = [&](TObject* Sender) {
        events.push_back(std::string("change ") + (Sender == &picture ? "picture" : "other"));
    };
    picture.LoadFromFile(Write("a.tst", "abcd"));
    // One change only: the graphic's own Changed call during loading adds no second entry.
    EXPECT_EQ(events, (std::vector<std::string>{"progress 0 TTestGraphic", "change picture"}));
    events.clear();
    picture.Graphic()->SetTransparent(true);  // a change of the graphic itself
    EXPECT_EQ(events, (std::vector<std::string>{"change picture"}));
    EXPECT_TRUE(picture.Graphic()->Modified);
    picture.SetGraphic(nullptr);
    EXPECT_EQ(picture.Width(), 0);
}

TEST_F(PictureTest, ZeroLengthBitmapFileIsAnEmptyPicture) {
    TPicture picture;
    // The upper-case extension still selects TBitmap, and zero bytes load as an empty bitmap
    // instead of raising an error.
    picture.LoadFromFile(Write("empty.BMP", ""));
    ASSERT_NE(dynamic_cast<TBitmap*>(picture.Graphic()), nullptr);
    EXPECT_TRUE(picture.Graphic()->Empty());
}

TEST_F(PictureTest, SaveToFileReplacesTheFile) {
    TPicture picture;
    picture.LoadFromFile(Write("in.tst", "hello"));
    // The old content is longer than "hello", so a save that overwrote without truncating would
    // leave a tail behind and fail the comparison.
    const std::string out = Write("out.tst", "old content, longer");
    picture.SaveToFile(out);
    std::ifstream in(out, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, "hello");
}

// The "Data" property: written with no ancestor unless empty, against an ancestor graphic
// only when unequal, and always against an ancestor that is no graphic.
TEST(GraphicTest, DataWriteRuleAndRoundTrip) {
    TTestGraphic g, same, differs, empty;
    g.bytes = same.bytes = "pixels";
    differs.bytes = "other";
    OtherGraphic otherClass;
    otherClass.bytes = "pixels";
    TPicture notAGraphic;
    struct Case {
        TTestGraphic* graphic;
        TPersistent* ancestor;
        bool written;
    };
    // otherClass holds the same "pixels" as g, yet counts as unequal because its class differs, so
    // the data is written.
    const Case cases[] = {{&g, nullptr, true},     {&empty, nullptr, false},
                          {&g, &same, false},      {&g, &differs, true},
                          {&g, &otherClass, true}, {&g, &notAGraphic, true},
                          {&empty, &empty, false}};
    for (const auto& c : cases) {
        // A fresh writer for each case keeps a property written earlier from being counted again.
        TPropertyWriter writer(c.ancestor);
        c.graphic->DefineProperties(&writer);
        EXPECT_EQ(writer.Properties.count("Data"), c.written ? 1u : 0u);
    }
    TPropertyWriter writer;
    g.DefineProperties(&writer);
    EXPECT_EQ(writer.Properties["Data"], (std::vector<std::uint8_t>{'p', 'i', 'x', 'e', 'l', 's'}));
    TTestGraphic back;
    TPropertyReader reader(writer.Properties);
    // The same DefineProperties call serves both directions: given a writer it stores the data,
    // given a reader it loads it.
    back.DefineProperties(&reader);
    EXPECT_EQ(back.bytes, "pixels");
    EXPECT_TRUE(back.Equals(&g));
    EXPECT_FALSE(back.Equals(&otherClass));
    EXPECT_FALSE(back.Equals(nullptr));
}

namespace {
class TCountedImage : public TSharedImage {
public:
    // The log is held by reference and written to from the destructor, so it must outlive the
    // image.
    explicit TCountedImage(std::vector<std::string>& log) : log_(log) {}
    ~TCountedImage() override { log_.push_back("destroyed"); }

protected:
    void FreeHandle() override { log_.push_back("free handle"); }

private:
    std::vector<std::string>& log_;
};
}  // namespace

TEST(SharedImageTest, ReleaseFreesHandleThenDestroysAtZero) {
    std::vector<std::string> log;
    TSharedImage* image = new TCountedImage(log);  // owned by its reference count from here
    // A new image starts at zero, so creating it does not count as holding it; each holder calls
    // Reference.
    EXPECT_EQ(image->RefCount(), 0);
    image->Reference();
    image->Reference();
    // Goes from 2 to 1: nothing is freed and the pointer stays valid.
    TSharedImage::Release(image);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(image->RefCount(), 1);
    // Goes from 1 to 0. The handle is freed before destruction begins, while the virtual
    // FreeHandle still reaches the derived class. The pointer must not be used afterwards.
    TSharedImage::Release(image);
    EXPECT_EQ(log, (std::vector<std::string>{"free handle", "destroyed"}));
    // Null is accepted, so a holder without an image need not check first.
    TSharedImage::Release(nullptr);
}
