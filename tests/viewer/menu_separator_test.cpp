// The File menu as a person sees it, compared with what Qt draws for the same menu built directly.
#include <QAction>
#include <QMenu>

#include "viewer_fixture.h"

namespace viewer_test {
namespace {

// A "-" item is a plain separator line: the File menu looks exactly like a QMenu built with
// addSeparator() (a style draws any text a separator carries as a label, so a stray "-" shows).
TEST_F(ViewerTest, SeparatorsAreBareLines) {
    QMenu* file = F->F1->SubMenu();
    ASSERT_NE(file, nullptr);
    QMenu reference;
    reference.setFont(file->font());
    for (QAction* a : file->actions()) {
        if (a->isSeparator()) {
            reference.addSeparator();
        } else {
            QAction* copy = reference.addAction(a->text());
            copy->setEnabled(a->isEnabled());
        }
    }
    file->ensurePolished();
    reference.ensurePolished();
    ASSERT_EQ(file->sizeHint(), reference.sizeHint());
    file->resize(file->sizeHint());
    reference.resize(reference.sizeHint());
    EXPECT_EQ(file->grab().toImage(), reference.grab().toImage());
}

}  // namespace
}  // namespace viewer_test
