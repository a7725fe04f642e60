// The library's own menu item.
#include "webservices/common/MenuItem.h"

#include "webservices/common/Text.h"

#include <utility>

namespace Quorvane {
namespace WebServicesUI {
namespace Common {

using WebServices::Common::CopyToBuffer;

// Holds one menu entry's texts and flags, and its sub-menu as a list of raw pointers, which makes
// a tree. A builder sets the public fields and adds children; readers then use the interface's
// getters, which copy texts into a caller's buffer. Deleting the root takes down the entries of
// this class below it.
MenuItem::MenuItem(std::wstring itemId, std::wstring itemText)
    : text(std::move(itemText)), id(std::move(itemId)) {}

MenuItem::~MenuItem() {
    // Each deleted entry runs this destructor in turn, so the whole tree goes. An entry of this
    // class may therefore be listed in just one menu, and once, or it would be deleted twice.
    for (IWebServicesMenuItem* item : subMenu) {
        // Entries of other classes belong to whoever made them.
        if (auto* own = dynamic_cast<MenuItem*>(item))
            delete own;
    }
}

// The caller owns the new item until it is added to a menu.
MenuItem* MenuItem::Separator() {
    auto* item = new MenuItem(std::wstring(), std::wstring());
    item->isSeparator = true;
    return item;
}

int MenuItem::GetText(wchar_t* buffer, int size) const {
    return CopyToBuffer(text, buffer, size);
}
int MenuItem::GetId(wchar_t* buffer, int size) const {
    return CopyToBuffer(id, buffer, size);
}
int MenuItem::GetImageURL(wchar_t* buffer, int size) const {
    return CopyToBuffer(imageUrl, buffer, size);
}
int MenuItem::GetDescription(wchar_t* buffer, int size) const {
    return CopyToBuffer(description, buffer, size);
}
bool MenuItem::IsSeparator() const {
    return isSeparator;
}
bool MenuItem::IsVisible() const {
    return isVisible;
}
bool MenuItem::IsEnabled() const {
    return isEnabled;
}
bool MenuItem::IsCheckable() const {
    return isCheckable;
}
bool MenuItem::IsChecked() const {
    return isChecked;
}
bool MenuItem::HasSubMenu() const {
    return !subMenu.empty();
}
int MenuItem::GetSubMenuCount() const {
    return static_cast<int>(subMenu.size());
}

IWebServicesMenuItem* MenuItem::GetSubMenuItem(int index) const {
    if (index < 0 || static_cast<size_t>(index) >= subMenu.size())
        return nullptr;
    return subMenu[static_cast<size_t>(index)];
}

void MenuItem::AddSubMenuItem(IWebServicesMenuItem* item) {
    if (item != nullptr)
        subMenu.push_back(item);
}

void MenuItem::InsertSubMenuItem(int index, IWebServicesMenuItem* item) {
    if (item == nullptr)
        return;
    // An index equal to the count is a valid insert position at the end. With three entries, 0
    // puts the item first and 3 puts it last; -1 or 7 also append rather than fail.
    if (index < 0 || static_cast<size_t>(index) > subMenu.size())
        subMenu.push_back(item);
    else
        subMenu.insert(subMenu.begin() + index, item);
}

}  // namespace Common
}  // namespace WebServicesUI
}  // namespace Quorvane
