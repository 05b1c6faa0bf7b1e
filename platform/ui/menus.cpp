#include "platform/ui/menus.h"

#include <QAction>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>

#include "platform/ui/application.h"

namespace plat::ui {

namespace {
TForm* OwningForm(TComponent* C) {
    for (; C; C = C->Owner())
        if (auto* f = dynamic_cast<TForm*>(C)) return f;
    return nullptr;
}
}  // namespace

TMenuItem::TMenuItem(TComponent* Owner) : TComponent(Owner) {
    TForm* form = OwningForm(Owner);
    // The window owns the Qt objects; without a form the item owns them itself through the
    // QObject tree of its action.
    action_ = new QAction(form ? static_cast<QObject*>(form->Window()) : nullptr);
    if (!form) ownedAction_.reset(action_.data());
    QObject::connect(action_.data(), &QAction::triggered, [this] { Click(); });
}

TMenuItem::~TMenuItem() = default;

void TMenuItem::SetCaption(const std::string& Value) {
    caption_ = Value;
    if (!action_) return;
    action_->setSeparator(Value == "-");
    // Qt's styles draw a separator's text as a label beside the line; a "-" is the line alone.
    action_->setText(Value == "-" ? QString() : QString::fromStdString(Value));
    if (menu_) menu_->setTitle(QString::fromStdString(Value));
}

void TMenuItem::SetEnabled(bool Value) {
    enabled_ = Value;
    if (action_) action_->setEnabled(Value);
}

void TMenuItem::Add(TMenuItem* Item) {
    if (!Item || Item->parent_) return;
    Item->parent_ = this;
    items_.push_back(Item);
    if (!action_) return;
    if (!menu_) {
        TForm* form = OwningForm(Owner());
        QWidget* parent = form ? form->Window() : nullptr;
        menu_ = new QMenu(QString::fromStdString(caption_), parent);
        if (!form) ownedMenu_.reset(menu_.data());
        // A popup does not inherit the window's font by itself.
        if (form) menu_->setFont(form->Window()->font());
        action_->setMenu(menu_.data());
    }
    if (Item->action_) menu_->addAction(Item->action_.data());
}

void TMenuItem::ApplyFont(const QFont& Font) {
    if (menu_) menu_->setFont(Font);
    for (TMenuItem* item : items_) item->ApplyFont(Font);
}

void TMenuItem::Click() {
    if (!enabled_) return;
    if (OnClick) Guarded([&] { OnClick(this); });
}

bool TMenuItem::Selectable() const {
    for (const TMenuItem* item = this; item; item = item->parent_)
        if (!item->enabled_) return false;
    return true;
}

TMainMenu::TMainMenu(TComponent* Owner) : TComponent(Owner) {}

void TMainMenu::Add(TMenuItem* Item) {
    if (!Item) return;
    items_.push_back(Item);
    if (bar_ && Item->Action()) bar_->addAction(Item->Action());
}

void TMainMenu::AttachTo(QMenuBar* Bar) {
    bar_ = Bar;
    if (!bar_) return;
    bar_->clear();
    for (TMenuItem* item : items_) {
        item->ApplyFont(bar_->font());
        if (item->Action()) bar_->addAction(item->Action());
    }
}

}  // namespace plat::ui
