/*
 * Builds the viewer's main window and connects its menus to opening, viewing and converting BMP
 * and JPEG files. The Open command, OpenFile and dropped files all meet in OpenDialogFile, which
 * loads the path held in the open dialog's FileName and then enables the menus that suit it. The
 * size and colour commands change the shown JPEG in place, taking the setting from the clicked
 * item's Tag. The two convert commands share one template that copies the shown picture into a
 * temporary of the target format and saves that.
 */
#include "viewer/Unit1.h"

#include <memory>
#include <string>

#include <QFont>

#include "jpeg_picture/jpeg.h"
#include "platform/bitmap.h"
#include "platform/format.h"
#include "platform/limits.h"
#include "platform/picture.h"
#include "platform/streams.h"
#include "platform/ui/application.h"

namespace viewer {

TForm1* Form1 = nullptr;

namespace {
// The window's stored layout.
constexpr const char* kFontName = "ＭＳ Ｐゴシック";
constexpr const char* kFontSubstitute = "IPAPGothic";
constexpr const char* kOpenFilter =
    "すべてのﾌｧｲﾙ (*.bmp;*.jpg)|*.bmp;*.jpg|ﾋﾞｯﾄﾏｯﾌﾟ (*.bmp)|*.bmp|JPEGﾌｧｲﾙ(*.jpg)|*.jpg";
constexpr const char* kSaveFilter = "ﾋﾞｯﾄﾏｯﾌﾟ (*.bmp)|*.bmp|JPEGﾌｧｲﾙ(*.jpg)|*.jpg";
constexpr const char* kJpegFilter = "JPEGﾌｧｲﾙ(*.jpg)|*.jpg";
constexpr const char* kBmpFilter = "BMPﾌｧｲﾙ(*.bmp)|*.bmp";
// Not part of the stored layout: the program's own warning about its environment.
constexpr const char* kUnreadableMemoryLimit =
    "環境変数 %s の値 \"%s\" は読み取れません。既定のメモリ上限を使います";

// A null sender, or one that is not a component, yields 0, which the handlers below take as 1:1 or
// colour.
int TagOf(plat::TObject* Sender) {
    auto* c = dynamic_cast<plat::ui::TComponent*>(Sender);
    return c ? c->Tag : 0;
}
}  // namespace

TForm1::TForm1() {
    using namespace plat::ui;
    Name = "Form1";
    // Registered before SetFont below, so that Qt can fall back to the substitute where the stored
    // family is not installed.
    QFont::insertSubstitution(QString::fromUtf8(kFontName), QString::fromUtf8(kFontSubstitute));

    Image1 = CreateComponent<TImage>();
    MainMenu1 = CreateComponent<TMainMenu>();
    // Items are added in the order of these calls, and a parent must exist before its children. A
    // null Handler, as for separators and submenu titles, leaves OnClick empty.
    auto item = [this](TMenuItem* Parent, const char* ItemName, const char* Caption, int ItemTag,
                       void (TForm1::*Handler)(plat::TObject*)) {
        TMenuItem* m = CreateComponent<TMenuItem>();
        m->Name = ItemName;
        m->SetCaption(Caption);
        m->Tag = ItemTag;
        if (Handler)
            m->OnClick = [this, Handler](plat::TObject* Sender) { (this->*Handler)(Sender); };
        if (Parent) Parent->Add(m);
        else MainMenu1->Add(m);
        return m;
    };
    F1 = item(nullptr, "F1", "ファイル(&F)", 0, nullptr);
    Open1 = item(F1, "Open1", "開く(&O)", 0, &TForm1::Open1Click);
    N1 = item(F1, "N1", "-", 0, nullptr);
    BMPJPEG1 = item(F1, "BMPJPEG1", "BMP→JPEG", 0, &TForm1::BMPJPEG1Click);
    JPEGBMP1 = item(F1, "JPEGBMP1", "JPEG→BMP", 0, &TForm1::JPEGBMP1Click);
    N2 = item(F1, "N2", "-", 0, nullptr);
    Exit1 = item(F1, "Exit1", "終了(&X)", 0, &TForm1::Exit1Click);
    OpenPictureDialog1 = CreateComponent<TOpenPictureDialog>();
    SavePictureDialog1 = CreateComponent<TSavePictureDialog>();
    Show1 = item(nullptr, "Show1", "表示(&V)", 0, nullptr);
    S1 = item(Show1, "S1", "サイズ(&S)", 0, nullptr);
    // One handler serves all four sizes; the Tag tells them apart and is cast to the scale ratio,
    // so 1:4 passes 2.
    N111 = item(S1, "N111", "1:1", 0, &TForm1::N111Click);
    N121 = item(S1, "N121", "1:2", 1, &TForm1::N111Click);
    N141 = item(S1, "N141", "1:4", 2, &TForm1::N111Click);
    N181 = item(S1, "N181", "1:8", 3, &TForm1::N111Click);
    C1 = item(Show1, "C1", "色(&C)", 0, nullptr);
    N3 = item(C1, "N3", "カラー", 0, &TForm1::N3Click);
    N4 = item(C1, "N4", "白黒", 1, &TForm1::N3Click);

    Image1->Name = "Image1";
    Image1->SetAlign(alClient);
    MainMenu1->Name = "MainMenu1";
    OpenPictureDialog1->Name = "OpenPictureDialog1";
    OpenPictureDialog1->Filter = kOpenFilter;
    OpenPictureDialog1->FilterIndex = 1;
    OpenPictureDialog1->Options = ofHideReadOnly;
    SavePictureDialog1->Name = "SavePictureDialog1";
    SavePictureDialog1->Filter = kSaveFilter;
    SavePictureDialog1->FilterIndex = 1;
    SavePictureDialog1->Options = ofHideReadOnly;

    SetCaption("Form1");
    SetFont(kFontName, -12);
    SetMenu(MainMenu1);
    SetBounds(133, 109, 696, 480);
    OnCreate = [this](plat::TObject* Sender) { FormCreate(Sender); };
    OnDropFiles = [this](plat::TObject* Sender, const std::vector<std::string>& Files) {
        FormDropFiles(Sender, Files);
    };
}

void TForm1::FormCreate(plat::TObject*) {
    // Nothing is loaded yet, so there is no picture to convert or scale; OpenDialogFile sets these
    // again after a load.
    BMPJPEG1->SetEnabled(false);
    JPEGBMP1->SetEnabled(false);
    Show1->SetEnabled(false);
}

void TForm1::Exit1Click(plat::TObject*) { Close(); }

void TForm1::Open1Click(plat::TObject*) {
    if (!OpenPictureDialog1->Execute()) return;
    OpenDialogFile();
}

void TForm1::OpenFile(const std::string& FileName) {
    // OpenDialogFile reads its path from the dialog, so the name is stored there even though no
    // dialog is shown.
    OpenPictureDialog1->FileName = plat::ExpandFileName(FileName);
    OpenDialogFile();
}

// Several files dropped at once: the first is opened, as only one picture is shown.
void TForm1::FormDropFiles(plat::TObject*, const std::vector<std::string>& Files) {
    if (!Files.empty()) OpenFile(Files.front());
}

void TForm1::WarnUnreadableMemoryLimit(const std::string& Value) {
    plat::ui::Application->MessageBox(
        plat::Format(kUnreadableMemoryLimit, {plat::kMaxMemoryVariable, Value}),
        plat::ui::Application->Title, plat::ui::MB_ICONWARNING);
}

void TForm1::OpenDialogFile() {
    // Loading comes first: a failed load throws past the lines below, so the menus still match the
    // picture that stays shown.
    Image1->Picture.LoadFromFile(OpenPictureDialog1->FileName);
    // The match is exact and case-sensitive: photo.jpg turns on JPEG→BMP and the view menu, while
    // photo.JPG and photo.jpeg turn on BMP→JPEG instead.
    const bool jpg = plat::ExtractFileExt(OpenPictureDialog1->FileName) == ".jpg";
    BMPJPEG1->SetEnabled(!jpg);
    JPEGBMP1->SetEnabled(jpg);
    Show1->SetEnabled(jpg);
}

void TForm1::N111Click(plat::TObject* Sender) {
    // With no picture or a bitmap the cast gives null and the click does nothing.
    if (auto* jpeg = dynamic_cast<jpegpic::TJPEGImage*>(Image1->Picture.Graphic()))
        jpeg->SetScaleRatio(static_cast<jpegpic::TJPEGScaleRatio>(TagOf(Sender)));
}

void TForm1::N3Click(plat::TObject* Sender) {
    if (auto* jpeg = dynamic_cast<jpegpic::TJPEGImage*>(Image1->Picture.Graphic()))
        jpeg->SetGrayscaleMode(TagOf(Sender) != 0);
}

namespace {
// Asks for a file of one kind and saves the shown picture in that kind's format, through a
// temporary Graphic; a name with another extension saves nothing.
template <class Graphic>
void SaveShownAs(plat::ui::TSavePictureDialog& Dialog, plat::TPicture& Shown, const char* Filter,
                 const std::string& Ext) {
    Dialog.Filter = Filter;
    Dialog.DefaultExt = Ext;
    if (!Dialog.Execute()) return;
    // For Ext jpg, out.jpg passes, but out.JPG and out.jpeg return here without a message.
    if (plat::ExtractFileExt(Dialog.FileName) != "." + Ext) return;
    // The shown picture is only the source; the temporary is freed on return, also when Assign or
    // SaveToFile throws.
    auto converted = std::make_unique<Graphic>();
    converted->Assign(Shown.Graphic());
    converted->SaveToFile(Dialog.FileName);
}
}  // namespace

void TForm1::BMPJPEG1Click(plat::TObject*) {
    SaveShownAs<jpegpic::TJPEGImage>(*SavePictureDialog1, Image1->Picture, kJpegFilter, "jpg");
}

void TForm1::JPEGBMP1Click(plat::TObject*) {
    SaveShownAs<plat::TBitmap>(*SavePictureDialog1, Image1->Picture, kBmpFilter, "bmp");
}

void InitializeUnit() {}
void FinalizeUnit() {}

}  // namespace viewer
