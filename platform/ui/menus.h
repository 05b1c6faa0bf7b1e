#pragma once
// The main menu and its items over QMenuBar, QMenu and QAction.
#include <memory>
#include <string>
#include <vector>

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>

#include "platform/graphics.h"
#include "platform/ui/forms.h"

class QAction;
class QFont;
class QMenu;
class QMenuBar;

namespace plat::ui {

class TMenuItem : public TComponent {
public:
    explicit TMenuItem(TComponent* Owner);
    ~TMenuItem() override;
    std::string ClassName() const override { return "TMenuItem"; }

    // "&" marks the access key; "-" makes the item a separator line.
    void SetCaption(const std::string& Value);
    const std::string& Caption() const { return caption_; }
    // A disabled item is greyed and cannot be chosen; a disabled item with a submenu disables the
    // whole submenu.
    void SetEnabled(bool Value);
    bool Enabled() const { return enabled_; }
    plat::TNotifyEvent OnClick;

    // Appends Item to this item's submenu.
    void Add(TMenuItem* Item);
    TMenuItem* Parent() const { return parent_; }
    int Count() const { return static_cast<int>(items_.size()); }
    TMenuItem* Items(int Index) const { return items_.at(static_cast<std::size_t>(Index)); }

    // What choosing the item does: OnClick, when the item is enabled, with errors sent to the
    // error display.
    void Click();
    // True when a user can reach and choose the item: it and every item above it are enabled.
    bool Selectable() const;

    QAction* Action() const { return action_; }
    QMenu* SubMenu() const { return menu_; }

private:
    friend class TMainMenu;
    void ApplyFont(const QFont& Font);

    std::string caption_;
    bool enabled_ = true;
    TMenuItem* parent_ = nullptr;
    std::vector<TMenuItem*> items_;
    QPointer<QAction> action_;
    QPointer<QMenu> menu_;
    // Only for an item without a form: then it owns its Qt objects.
    std::unique_ptr<QAction> ownedAction_;
    std::unique_ptr<QMenu> ownedMenu_;
};

class TMainMenu : public TComponent {
public:
    explicit TMainMenu(TComponent* Owner);
    std::string ClassName() const override { return "TMainMenu"; }

    // Appends a top-level item (a menu of the menu bar).
    void Add(TMenuItem* Item);
    int Count() const { return static_cast<int>(items_.size()); }
    TMenuItem* Items(int Index) const { return items_.at(static_cast<std::size_t>(Index)); }

private:
    friend class TForm;
    void AttachTo(QMenuBar* Bar);

    std::vector<TMenuItem*> items_;
    QPointer<QMenuBar> bar_;
};

}  // namespace plat::ui
