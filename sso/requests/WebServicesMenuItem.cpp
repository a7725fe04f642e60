// The server's copy of a login button menu entry and its JSON form.
#include "sso/requests/WebServicesMenuItem.h"

#include "text/TextHelpers.h"

#include <algorithm>
#include <cwchar>

namespace Quorvane {
namespace WebServicesUI {

namespace {

// The null test comes before the size test, so a length query works with any size. For the text
// "Settings" (8 characters) and size 5, min(8, 4) copies "Sett", the zero goes to buffer[4] and 4
// is returned; size 1 writes just the zero and returns 0.
int CopyText(const std::wstring& text, wchar_t* buffer, int size) {
    if (buffer == nullptr) {
        return static_cast<int>(text.size());
    }
    if (size <= 0) {
        return 0;
    }
    // The size is at least 1 here, so the subtraction cannot wrap around to a huge size_t.
    const size_t copied = std::min(text.size(), static_cast<size_t>(size) - 1);
    std::copy_n(text.data(), copied, buffer);
    buffer[copied] = L'\0';
    return static_cast<int>(copied);
}

// Reads one text of `source` through its getter into a zeroed buffer and keeps the text up
// to the first zero. The last character is forced to zero so that a getter which fills the
// whole buffer still gives at most kCopiedTextSize - 1 characters.
template <typename Getter>
std::wstring ReadText(Getter getter) {
    // Zero-filled, so a getter that writes nothing gives an empty text and one that leaves out the
    // terminator still ends correctly.
    wchar_t buffer[WebServicesMenuItem::kCopiedTextSize] = {};
    getter(buffer, WebServicesMenuItem::kCopiedTextSize);
    buffer[WebServicesMenuItem::kCopiedTextSize - 1] = L'\0';
    return std::wstring(buffer, wcsnlen(buffer, WebServicesMenuItem::kCopiedTextSize));
}

// Recurses depth first, with `depth` counting levels from 0 at the item asked for. At depth 32 an
// item is still written in full, but its "SubMenu" is null whatever it holds.
Json::Value ToJson(const WebServicesMenuItem& item, int depth) {
    Json::Value json(Json::objectValue);
    json["IsSeparator"] = item.isSeparator;
    json["IsCheckable"] = item.isCheckable;
    json["IsChecked"] = item.isChecked;
    json["IsVisible"] = item.isVisible;
    json["IsEnabled"] = item.isEnabled;
    json["Text"] = Text::WideToUtf8(item.text);
    json["Id"] = Text::WideToUtf8(item.id);
    json["ImageURL"] = Text::WideToUtf8(item.imageUrl);
    json["Description"] = Text::WideToUtf8(item.description);
    json["ActionUrl"] = Text::WideToUtf8(item.actionUrl);
    Json::Value subMenu;  // null unless an entry of our own class is found
    if (depth < WebServicesMenuItem::kMaxMenuDepth) {
        const int count = item.GetSubMenuCount();
        for (int index = 0; index < count; ++index) {
            // An entry of another class, or a null one, casts to null and is skipped without
            // leaving a gap: own, foreign, own gives an array of two.
            const auto* child = dynamic_cast<const WebServicesMenuItem*>(item.GetSubMenuItem(index));
            if (child != nullptr) {
                // The first append turns the null value into an array, so "SubMenu" is never an
                // empty array.
                subMenu.append(ToJson(*child, depth + 1));
            }
        }
    }
    json["SubMenu"] = subMenu;
    return json;
}

}  // namespace

WebServicesMenuItem::WebServicesMenuItem(const IWebServicesMenuItem* source)
    : WebServicesMenuItem(source, 0) {}

WebServicesMenuItem::WebServicesMenuItem(const IWebServicesMenuItem* source, int depth) {
    if (source == nullptr) {
        return;
    }
    isSeparator = source->IsSeparator();
    isVisible = source->IsVisible();
    isEnabled = source->IsEnabled();
    isCheckable = source->IsCheckable();
    isChecked = source->IsChecked();
    text = ReadText([source](wchar_t* buffer, int size) { source->GetText(buffer, size); });
    id = ReadText([source](wchar_t* buffer, int size) { source->GetId(buffer, size); });
    imageUrl = ReadText([source](wchar_t* buffer, int size) { source->GetImageURL(buffer, size); });
    description = ReadText([source](wchar_t* buffer, int size) { source->GetDescription(buffer, size); });
    // Tested after the flags and texts, so an entry at the limit is copied itself and loses just
    // its sub-menu.
    if (depth >= kMaxMenuDepth) {
        return;
    }
    const int count = source->GetSubMenuCount();
    for (int index = 0; index < count; ++index) {
        const IWebServicesMenuItem* child = source->GetSubMenuItem(index);
        if (child != nullptr) {
            // The copy is of this class whatever the class of `child`, which is what lets the
            // destructor delete it and ToJson write it.
            subMenu.push_back(new WebServicesMenuItem(child, depth + 1));
        }
    }
}

// Deleting an owned entry runs this destructor on its sub-menu in turn. The cast gives null for
// other classes, and deleting null does nothing.
WebServicesMenuItem::~WebServicesMenuItem() {
    for (IWebServicesMenuItem* item : subMenu) {
        // Entries of other classes belong to whoever made them.
        delete dynamic_cast<WebServicesMenuItem*>(item);
    }
}

int WebServicesMenuItem::GetText(wchar_t* buffer, int size) const {
    return CopyText(text, buffer, size);
}

int WebServicesMenuItem::GetId(wchar_t* buffer, int size) const {
    return CopyText(id, buffer, size);
}

int WebServicesMenuItem::GetImageURL(wchar_t* buffer, int size) const {
    return CopyText(imageUrl, buffer, size);
}

int WebServicesMenuItem::GetDescription(wchar_t* buffer, int size) const {
    return CopyText(description, buffer, size);
}

bool WebServicesMenuItem::IsSeparator() const {
    return isSeparator;
}

bool WebServicesMenuItem::IsVisible() const {
    return isVisible;
}

bool WebServicesMenuItem::IsEnabled() const {
    return isEnabled;
}

bool WebServicesMenuItem::IsCheckable() const {
    return isCheckable;
}

bool WebServicesMenuItem::IsChecked() const {
    return isChecked;
}

bool WebServicesMenuItem::HasSubMenu() const {
    return !subMenu.empty();
}

int WebServicesMenuItem::GetSubMenuCount() const {
    return static_cast<int>(subMenu.size());
}

IWebServicesMenuItem* WebServicesMenuItem::GetSubMenuItem(int index) const {
    if (index < 0 || static_cast<size_t>(index) >= subMenu.size()) {
        return nullptr;
    }
    return subMenu[static_cast<size_t>(index)];
}

// Compares addresses with the direct entries and nothing deeper, so keeping an item out of two
// owners' sub-menus is up to the caller.
bool WebServicesMenuItem::Accepts(const IWebServicesMenuItem* item) const {
    return item != nullptr && item != this &&
           std::find(subMenu.begin(), subMenu.end(), item) == subMenu.end();
}

void WebServicesMenuItem::AddSubMenuItem(IWebServicesMenuItem* item) {
    if (Accepts(item)) {
        subMenu.push_back(item);
    }
}

void WebServicesMenuItem::InsertSubMenuItem(int index, IWebServicesMenuItem* item) {
    if (!Accepts(item)) {
        return;
    }
    // The negative test comes first, so the cast sees no negative value. With three entries, index
    // 3 inserts at the end like an append, and 4 or -1 goes to push_back.
    if (index < 0 || static_cast<size_t>(index) > subMenu.size()) {
        subMenu.push_back(item);
    } else {
        subMenu.insert(subMenu.begin() + index, item);
    }
}

Json::Value WebServicesMenuItemToJson(const WebServicesMenuItem& item) {
    return ToJson(item, 0);
}

}  // namespace WebServicesUI
}  // namespace Quorvane
