#pragma once
// The main window: a picture, the File and View menus and the two picture dialogs.
#include <string>
#include <vector>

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

    // Opens FileName exactly as if it had been chosen in the open dialog: the same errors, the
    // same menu states, and the dialog offers it next time (the start-up file, a dropped file).
    void OpenFile(const std::string& FileName);
    // Tells the user that the memory limit's value could not be read and the default is in force.
    void WarnUnreadableMemoryLimit(const std::string& Value);

private:
    void FormDropFiles(plat::TObject* Sender, const std::vector<std::string>& Files);
    // Open's steps after the dialog: load the dialog's FileName, then set the menu by its
    // extension.
    void OpenDialogFile();
};

extern TForm1* Form1;

// The unit's start-up and shut-down (nothing observable).
void InitializeUnit();
void FinalizeUnit();
inline constexpr plat::TUnit Unit1Unit{"Unit1", &InitializeUnit, &FinalizeUnit};

}  // namespace viewer
