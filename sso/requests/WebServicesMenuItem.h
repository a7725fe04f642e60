// The server's own login button menu entry: a copy of a menu tree that the user-interface
// library hands out, made through the library's IWebServicesMenuItem interface so that the
// library's tree is only read, and its JSON form for the "GetLoginButtonMenu" response.
// An item owns the entries of its sub-menu that are WebServicesMenuItems and deletes them with
// itself; entries of other classes stay with whoever made them. An item and its tree belong to
// one thread at a time: reading one tree from several threads is safe, changing it is not.
#pragma once

#include "webservices/IWebServicesMenuItem.h"

#include <json/value.h>

#include <string>
#include <vector>

namespace Quorvane {
namespace WebServicesUI {

class WebServicesMenuItem : public IWebServicesMenuItem {
public:
    // Room the copying constructor gives each text getter, in wide characters with the
    // terminating zero: longer texts are cut to kCopiedTextSize - 1 characters.
    static constexpr int kCopiedTextSize = 128;
    // Sub-menu levels below an item that are copied or written as JSON; deeper entries are
    // dropped, so a malformed (cyclic or absurdly deep) source cannot exhaust the stack.
    static constexpr int kMaxMenuDepth = 32;

    WebServicesMenuItem() = default;
    // Copies the flags, the four texts the interface can read and, recursively, every non-null
    // sub-menu entry of `source` (any implementation of the interface). `actionUrl` has no
    // getter and stays empty. `source` is neither changed nor kept. A null source gives a
    // default item.
    explicit WebServicesMenuItem(const IWebServicesMenuItem* source);
    ~WebServicesMenuItem() override;
    WebServicesMenuItem(const WebServicesMenuItem&) = delete;
    WebServicesMenuItem& operator=(const WebServicesMenuItem&) = delete;

    // Text getters (`size` in wide characters): a null buffer returns the text's length; a
    // size of 0 or less returns 0; otherwise the text is copied with a terminating zero, cut
    // to size - 1 characters if longer, and the number of characters copied is returned.
    int GetText(wchar_t* buffer, int size) const override;
    int GetId(wchar_t* buffer, int size) const override;
    int GetImageURL(wchar_t* buffer, int size) const override;
    int GetDescription(wchar_t* buffer, int size) const override;
    bool IsSeparator() const override;
    bool IsVisible() const override;
    bool IsEnabled() const override;
    bool IsCheckable() const override;
    bool IsChecked() const override;
    bool HasSubMenu() const override;
    int GetSubMenuCount() const override;
    // Null when `index` is negative or not below the count.
    IWebServicesMenuItem* GetSubMenuItem(int index) const override;
    // Appends `item`; a WebServicesMenuItem is owned from then on. Null, this item itself and
    // an item already in this sub-menu are ignored (each would be deleted twice otherwise).
    // REQUIRES: `item` is not an ancestor of this item; an item of another class outlives this
    // one (the destructor looks at its class).
    void AddSubMenuItem(IWebServicesMenuItem* item) override;
    // Inserts `item` before position `index` (0 to the count; other values append), with the
    // same ownership and the same ignored items as AddSubMenuItem.
    void InsertSubMenuItem(int index, IWebServicesMenuItem* item) override;

    bool isSeparator = false;
    bool isCheckable = false;
    bool isChecked = false;
    bool isVisible = true;
    bool isEnabled = true;
    std::wstring text;
    std::wstring id;
    std::wstring imageUrl;
    std::wstring description;
    std::wstring actionUrl;

private:
    WebServicesMenuItem(const IWebServicesMenuItem* source, int depth);
    bool Accepts(const IWebServicesMenuItem* item) const;

    std::vector<IWebServicesMenuItem*> subMenu;
};

// The JSON form of a menu tree: "IsSeparator", "IsCheckable", "IsChecked", "IsVisible",
// "IsEnabled" (booleans), "Text", "Id", "ImageURL", "Description", "ActionUrl" (UTF-8) and
// "SubMenu": the objects of the sub-menu entries that are WebServicesMenuItems, in order, or
// null when there is none.
Json::Value WebServicesMenuItemToJson(const WebServicesMenuItem& item);

}  // namespace WebServicesUI
}  // namespace Quorvane
