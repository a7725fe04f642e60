// The simulated user-interface library's menu item.
#include "webservices/sim/SimMenuItem.h"

#include "webservices/sim/SimText.h"

#include <utility>

namespace Quorvane {
namespace WebServicesUI {
namespace Sim {

using WebServices::Sim::CopyToBuffer;

// Holds one entry of a menu tree: its texts, its state flags and its child entries, which callers
// read through the IWebServicesMenuItem getters. Text getters copy into a caller's buffer through
// CopyToBuffer and pass its result back. Destroying an entry deletes its SimMenuItem children, and
// theirs in turn, so such a child must come from new and be added to one parent, once.
SimMenuItem::SimMenuItem(std::wstring itemId, std::wstring itemText)
    : text(std::move(itemText)), id(std::move(itemId)) {}

SimMenuItem::~SimMenuItem() {
    for (IWebServicesMenuItem* item : subMenu) {
        // Entries of other classes belong to whoever made them.
        if (auto* own = dynamic_cast<SimMenuItem*>(item))
            delete own;
    }
}

// Returns a new item with empty id and text that the caller owns until it is added to a parent
// item, whose destructor then deletes it.
SimMenuItem* SimMenuItem::Separator() {
    auto* item = new SimMenuItem(std::wstring(), std::wstring());
    item->isSeparator = true;
    return item;
}

int SimMenuItem::GetText(wchar_t* buffer, int size) const {
    return CopyToBuffer(text, buffer, size);
}
int SimMenuItem::GetId(wchar_t* buffer, int size) const {
    return CopyToBuffer(id, buffer, size);
}
int SimMenuItem::GetImageURL(wchar_t* buffer, int size) const {
    return CopyToBuffer(imageUrl, buffer, size);
}
int SimMenuItem::GetDescription(wchar_t* buffer, int size) const {
    return CopyToBuffer(description, buffer, size);
}
bool SimMenuItem::IsSeparator() const {
    return isSeparator;
}
bool SimMenuItem::IsVisible() const {
    return isVisible;
}
bool SimMenuItem::IsEnabled() const {
    return isEnabled;
}
bool SimMenuItem::IsCheckable() const {
    return isCheckable;
}
bool SimMenuItem::IsChecked() const {
    return isChecked;
}
bool SimMenuItem::HasSubMenu() const {
    return !subMenu.empty();
}
int SimMenuItem::GetSubMenuCount() const {
    return static_cast<int>(subMenu.size());
}

// Returns null for an index outside the list. The pointer is borrowed: the entry stays in this
// menu.
IWebServicesMenuItem* SimMenuItem::GetSubMenuItem(int index) const {
    if (index < 0 || static_cast<size_t>(index) >= subMenu.size())
        return nullptr;
    return subMenu[static_cast<size_t>(index)];
}

// A null item is dropped silently, so it neither takes an index nor counts in GetSubMenuCount.
void SimMenuItem::AddSubMenuItem(IWebServicesMenuItem* item) {
    if (item != nullptr)
        subMenu.push_back(item);
}

void SimMenuItem::InsertSubMenuItem(int index, IWebServicesMenuItem* item) {
    if (item == nullptr)
        return;
    // An index equal to the size is a valid insert position, and anything out of range appends
    // instead of failing. With two entries, 0 puts the item in front, while 2, 7 and -1 all put it
    // last.
    if (index < 0 || static_cast<size_t>(index) > subMenu.size())
        subMenu.push_back(item);
    else
        subMenu.insert(subMenu.begin() + index, item);
}

}  // namespace Sim
}  // namespace WebServicesUI
}  // namespace Quorvane
