#pragma once
// The main window: a picture, the File and View menus and the two picture dialogs.
#include "platform/graphics.h"
#include "platform/ui/forms.h"
#include "platform/ui/image_control.h"
#include "platform/ui/menus.h"
#include "platform/ui/picture_dialogs.h"
#include "platform/units.h"

namespace viewer {

class TForm1 : public plat::ui::TForm {
public:
    TForm1();
    std::string ClassName() const override { return "TForm1"; }

    plat::ui::TImage* Image1;
    plat::ui::TMainMenu* MainMenu1;
    plat::ui::TMenuItem* F1;
    plat::ui::TMenuItem* Open1;
    plat::ui::TMenuItem* N1;
    plat::ui::TMenuItem* BMPJPEG1;
    plat::ui::TMenuItem* JPEGBMP1;
    plat::ui::TMenuItem* N2;
    plat::ui::TMenuItem* Exit1;
    plat::ui::TOpenPictureDialog* OpenPictureDialog1;
    plat::ui::TSavePictureDialog* SavePictureDialog1;
    plat::ui::TMenuItem* Show1;
    plat::ui::TMenuItem* S1;
    plat::ui::TMenuItem* N111;
    plat::ui::TMenuItem* N121;
    plat::ui::TMenuItem* N141;
    plat::ui::TMenuItem* N181;
    plat::ui::TMenuItem* C1;
    plat::ui::TMenuItem* N3;
    plat::ui::TMenuItem* N4;

    void Exit1Click(plat::TObject* Sender);
    void Open1Click(plat::TObject* Sender);
    void BMPJPEG1Click(plat::TObject* Sender);
    void JPEGBMP1Click(plat::TObject* Sender);
    void N111Click(plat::TObject* Sender);
    void N3Click(plat::TObject* Sender);
    void FormCreate(plat::TObject* Sender);
};

extern TForm1* Form1;

// The unit's start-up and shut-down (nothing observable).
void InitializeUnit();
void FinalizeUnit();
inline constexpr plat::TUnit Unit1Unit{"Unit1", &InitializeUnit, &FinalizeUnit};

}  // namespace viewer
