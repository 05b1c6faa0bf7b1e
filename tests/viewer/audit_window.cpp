// The window as a person sees it, compared with what Qt draws for the same menu built directly.
#include <new>

#include <QAction>
#include <QMenu>

#include "platform/exceptions.h"
#include "platform/ui/application.h"

#include "viewer_fixture.h"

namespace viewer_test {
namespace {

// A "-" item is a plain separator line: the File menu looks exactly like a QMenu built with
// addSeparator() (a style draws any text a separator carries as a label, so a stray "-" shows).
TEST_F(ViewerTest, AuditSeparatorsAreBareLines) {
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

// Memory that a handler could not have (a container or string of the library's own) shows the
// platform's out-of-memory message, as every failed allocation does, not the library's name.
TEST_F(ViewerTest, AuditFailedAllocationShowsTheOutOfMemoryMessage) {
    plat::ui::Application->HandleException(std::make_exception_ptr(std::bad_alloc()));
    EXPECT_EQ(errors_, std::vector<std::string>{std::string(plat::msg::SOutOfMemory) + "."});
}

}  // namespace
}  // namespace viewer_test
