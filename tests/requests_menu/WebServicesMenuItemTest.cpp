// WebServicesMenuItem: its slots, the copy of a tree of another implementation of the interface
// (as the library hands out) and the JSON form.
#include "sso/requests/WebServicesMenuItem.h"

#include "text/TextHelpers.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using Quorvane::Text::ParseJson;
using Quorvane::Text::WriteJson;
using Quorvane::WebServicesUI::IWebServicesMenuItem;
using Quorvane::WebServicesUI::WebServicesMenuItem;
using Quorvane::WebServicesUI::WebServicesMenuItemToJson;

// Another implementation of the interface, as the library's items are: it owns nothing, counts
// the calls that would change it and tells when it is destroyed.
class ForeignItem : public IWebServicesMenuItem {
public:
    explicit ForeignItem(std::wstring itemText = L"foreign", bool* destroyedFlag = nullptr)
        : text(std::move(itemText)), destroyed(destroyedFlag) {}
    // The flag is written during destruction, so the bool it points to has to outlive the item; a
    // null flag simply turns the report off.
    ~ForeignItem() override {
        if (destroyed != nullptr) {
            *destroyed = true;
        }
    }

    int GetText(wchar_t* buffer, int size) const override { return Copy(text, buffer, size); }
    int GetId(wchar_t* buffer, int size) const override { return Copy(id, buffer, size); }
    int GetImageURL(wchar_t* buffer, int size) const override { return Copy(imageUrl, buffer, size); }
    int GetDescription(wchar_t* buffer, int size) const override { return Copy(description, buffer, size); }
    bool IsSeparator() const override { return separator; }
    bool IsVisible() const override { return visible; }
    bool IsEnabled() const override { return enabled; }
    bool IsCheckable() const override { return checkable; }
    bool IsChecked() const override { return checked; }
    bool HasSubMenu() const override { return !children.empty(); }
    int GetSubMenuCount() const override { return static_cast<int>(children.size()); }
    // The range test runs before the cast, so a negative index never turns into a huge size_t. A
    // valid index can still yield null, because the list may hold null entries.
    IWebServicesMenuItem* GetSubMenuItem(int index) const override {
        return index < 0 || index >= GetSubMenuCount() ? nullptr : children[static_cast<size_t>(index)];
    }
    // The call is counted and the pointer dropped, so the list stays exactly as the test filled it
    // and a nonzero count shows that someone tried to write to the source.
    void AddSubMenuItem(IWebServicesMenuItem*) override { ++changes; }
    void InsertSubMenuItem(int, IWebServicesMenuItem*) override { ++changes; }

    std::wstring text;
    std::wstring id;
    std::wstring imageUrl;
    std::wstring description;
    bool separator = false;
    bool visible = true;
    bool enabled = true;
    bool checkable = false;
    bool checked = false;
    bool fillWithoutTerminator = false;           // a getter that writes the whole buffer and no zero
    std::vector<IWebServicesMenuItem*> children;  // not owned; null entries allowed
    mutable int changes = 0;

private:
    // All four text getters share these rules: a null buffer asks for the full length whatever the
    // size is, a size of zero or less writes nothing and returns 0, and otherwise the text is cut
    // to fit. The result never counts the terminator: "leaf" read with size 3 gives "le" and
    // returns 2.
    int Copy(const std::wstring& value, wchar_t* buffer, int size) const {
        if (buffer == nullptr) {
            return static_cast<int>(value.size());
        }
        if (size <= 0) {
            return 0;
        }
        // Tested after the null and size checks, so a length query still reports the real text
        // ("ignored" gives 7) and only an actual read gets the unterminated fill.
        if (fillWithoutTerminator) {
            std::fill(buffer, buffer + size, L'w');
            return size;
        }
        // One place is kept for the zero, so size 1 copies no characters and leaves just the
        // terminator.
        const int n = std::min(static_cast<int>(value.size()), size - 1);
        std::copy_n(value.data(), n, buffer);
        buffer[n] = L'\0';
        return n;
    }

    // Not owned, and null when no report is wanted.
    bool* destroyed;
};

// A WebServicesMenuItem that tells when it is destroyed.
class CountedItem : public WebServicesMenuItem {
public:
    // The counter is required, since the destructor increments it without a null check. Several
    // items may share one counter, which then holds their total.
    explicit CountedItem(int* destroyedCount) : count(destroyedCount) {}
    ~CountedItem() override { ++*count; }

private:
    int* count;
};

// EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that returns
// void. A text that fails to parse is therefore reported and the test goes on with whatever the
// value holds.
Json::Value ParsedJson(const std::string& text) {
    Json::Value value;
    EXPECT_TRUE(ParseJson(text, value)) << text;
    return value;
}

// The getters are called through member pointers so that one set of checks covers all four. The
// four texts differ, so a getter that returned another one's field would fail.
TEST(WebServicesMenuItemTest, TextGettersFollowTheBufferRules) {
    WebServicesMenuItem item;
    item.text = L"hello";
    item.id = L"id-1";
    item.imageUrl = L"https://img.example/a.png";
    // Lengths count wide characters, not encoded bytes: this text is 4 long, though it would take
    // 6 bytes in UTF-8.
    item.description = L"d\u00e9j\u00e0";
    struct Getter {
        const char* name;
        int (WebServicesMenuItem::*get)(wchar_t*, int) const;
        std::wstring expected;
    };
    const std::vector<Getter> getters = {
        {"GetText", &WebServicesMenuItem::GetText, item.text},
        {"GetId", &WebServicesMenuItem::GetId, item.id},
        {"GetImageURL", &WebServicesMenuItem::GetImageURL, item.imageUrl},
        {"GetDescription", &WebServicesMenuItem::GetDescription, item.description}};
    for (const Getter& g : getters) {
        SCOPED_TRACE(g.name);
        const int length = static_cast<int>(g.expected.size());
        EXPECT_EQ(length, (item.*g.get)(nullptr, 0));
        // A null buffer makes the call a length query, and even a negative size must not change
        // that.
        EXPECT_EQ(length, (item.*g.get)(nullptr, -5));
        // With a real buffer but no room, not even a terminator may be written, so the first mark
        // has to survive.
        for (int size : {-1, 0}) {
            wchar_t untouched[2] = {L'#', L'#'};
            EXPECT_EQ(0, (item.*g.get)(untouched, size));
            EXPECT_EQ(L'#', untouched[0]);
        }
        // The sizes cover room for the terminator alone, a short cut, one place too few, an exact
        // fit and ample room. For "hello" they copy 0, 2, 4, 5 and 5 characters.
        for (int size : {1, 3, length, length + 1, 64}) {
            // One element more than the getter is told about; the mark in it shows a write past
            // the end.
            std::vector<wchar_t> buffer(static_cast<size_t>(size) + 1, L'#');
            const int copied = std::min(length, size - 1);
            EXPECT_EQ(copied, (item.*g.get)(buffer.data(), size)) << size;
            // Building the string from a bare pointer stops at the first zero, so this comparison
            // checks the terminator along with the text.
            EXPECT_EQ(g.expected.substr(0, static_cast<size_t>(copied)), std::wstring(buffer.data())) << size;
            EXPECT_EQ(L'#', buffer[static_cast<size_t>(size)]) << "wrote past the buffer, size " << size;
        }
    }
}

TEST(WebServicesMenuItemTest, SubMenuSlots) {
    WebServicesMenuItem menu;
    EXPECT_FALSE(menu.HasSubMenu());
    EXPECT_EQ(0, menu.GetSubMenuCount());
    EXPECT_EQ(nullptr, menu.GetSubMenuItem(0));
    EXPECT_EQ(nullptr, menu.GetSubMenuItem(-1));

    // The menu takes over the entries it accepts and deletes them when it goes out of scope, so
    // the test keeps plain pointers for comparison and must not delete them itself.
    auto* b = new WebServicesMenuItem();
    menu.InsertSubMenuItem(0, b);  // on an empty menu: the only entry
    ASSERT_EQ(1, menu.GetSubMenuCount());
    EXPECT_TRUE(menu.HasSubMenu());
    EXPECT_EQ(b, menu.GetSubMenuItem(0));

    auto* a = new WebServicesMenuItem();
    auto* d = new WebServicesMenuItem();
    auto* c = new WebServicesMenuItem();
    auto* e = new WebServicesMenuItem();
    auto* f = new WebServicesMenuItem();
    // The list grows from b to a b, then a b d, a b c d, a b c d e and finally a b c d e f. Each
    // index refers to the list as it stands at that call, so the order of these lines matters.
    menu.InsertSubMenuItem(0, a);   // front
    menu.AddSubMenuItem(d);         // back
    menu.InsertSubMenuItem(2, c);   // between b and d
    menu.InsertSubMenuItem(4, e);   // index == count: back
    menu.InsertSubMenuItem(-1, f);  // out of range: appended
    // An index out of range would append, but there is no item to append, so the count stays at 6.
    menu.InsertSubMenuItem(99, nullptr);
    menu.AddSubMenuItem(nullptr);  // ignored
    menu.AddSubMenuItem(&menu);    // itself: ignored
    menu.AddSubMenuItem(a);        // already there: ignored (it would be deleted twice)
    // c already sits at index 2; a second insert neither adds it again nor moves it to index 1.
    menu.InsertSubMenuItem(1, c);
    const std::vector<IWebServicesMenuItem*> expected = {a, b, c, d, e, f};
    ASSERT_EQ(static_cast<int>(expected.size()), menu.GetSubMenuCount());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(expected[i], menu.GetSubMenuItem(static_cast<int>(i))) << i;
    }
    EXPECT_EQ(nullptr, menu.GetSubMenuItem(static_cast<int>(expected.size())));
    EXPECT_EQ(nullptr, menu.GetSubMenuItem(-1));
}

TEST(WebServicesMenuItemTest, DestructionDeletesOwnEntriesAndLeavesForeignOnesAlive) {
    // Declared before the foreign item, whose destructor writes to it at the end of the test.
    bool foreignDestroyed = false;
    auto foreign = std::make_unique<ForeignItem>(L"foreign", &foreignDestroyed);
    int ownDestroyed = 0;
    {
        auto* menu = new WebServicesMenuItem();
        auto* own = new CountedItem(&ownDestroyed);
        // A second level, so that deleting the menu has to reach an entry of an entry.
        own->AddSubMenuItem(new CountedItem(&ownDestroyed));
        menu->AddSubMenuItem(own);
        menu->AddSubMenuItem(foreign.get());
        // The same foreign item is now listed at two levels, next to an owned entry in one list.
        // Taking it for an owned one in either place would destroy it.
        own->InsertSubMenuItem(0, foreign.get());
        delete menu;
    }
    // Both counted items must go exactly once: a lower number means a leak, a higher one a double
    // deletion.
    EXPECT_EQ(2, ownDestroyed);
    EXPECT_FALSE(foreignDestroyed);
    EXPECT_EQ(L"foreign", foreign->text);  // still usable
}

TEST(WebServicesMenuItemTest, CopiesAForeignTreeThroughTheInterface) {
    ForeignItem root(L"Root \u00c5");
    root.id = L"root";
    root.imageUrl = L"https://img.example/r.png";
    root.description = L"the root";
    // Each flag differs from its neighbours in slot order, so a slot read for another shows.
    root.separator = true;
    root.visible = false;
    root.enabled = true;
    root.checkable = false;
    root.checked = true;
    // The lengths lie around the limit of 127 characters that the copy keeps: 200 and 128 are cut
    // to 127, while 127 and 126 come through whole.
    ForeignItem child(std::wstring(200, L'x'));
    child.id = std::wstring(127, L'i');
    child.description = std::wstring(128, L'd');
    child.imageUrl = std::wstring(126, L'u');
    child.visible = true;
    child.enabled = false;
    child.checkable = true;
    child.checked = false;
    ForeignItem grandchild(L"leaf");
    ForeignItem overfull(L"ignored");
    overfull.fillWithoutTerminator = true;
    // The null in the middle makes later entries move up in the copy: overfull is at index 2 here
    // and at index 1 there.
    child.children = {&grandchild, nullptr, &overfull};
    root.children = {nullptr, &child, nullptr};

    auto copy = std::make_unique<WebServicesMenuItem>(&root);
    EXPECT_EQ(L"Root \u00c5", copy->text);
    EXPECT_EQ(L"root", copy->id);
    EXPECT_EQ(L"https://img.example/r.png", copy->imageUrl);
    EXPECT_EQ(L"the root", copy->description);
    // The foreign item offers no action URL to read, so this field keeps its empty default.
    EXPECT_EQ(L"", copy->actionUrl);
    EXPECT_TRUE(copy->isSeparator);
    EXPECT_FALSE(copy->isVisible);
    EXPECT_TRUE(copy->isEnabled);
    EXPECT_FALSE(copy->isCheckable);
    EXPECT_TRUE(copy->isChecked);
    ASSERT_EQ(1, copy->GetSubMenuCount());  // null entries are skipped

    // The cast gives access to the fields and also proves that the child was rebuilt as an item of
    // the menu's own kind, not merely referred to.
    const auto* c = dynamic_cast<const WebServicesMenuItem*>(copy->GetSubMenuItem(0));
    ASSERT_NE(nullptr, c);
    EXPECT_NE(static_cast<const IWebServicesMenuItem*>(&child), c);
    EXPECT_EQ(std::wstring(127, L'x'), c->text);
    EXPECT_EQ(std::wstring(127, L'i'), c->id);
    EXPECT_EQ(std::wstring(127, L'd'), c->description);
    EXPECT_EQ(std::wstring(126, L'u'), c->imageUrl);
    EXPECT_FALSE(c->isSeparator);
    EXPECT_TRUE(c->isVisible);
    EXPECT_FALSE(c->isEnabled);
    EXPECT_TRUE(c->isCheckable);
    EXPECT_FALSE(c->isChecked);
    ASSERT_EQ(2, c->GetSubMenuCount());
    const auto* leaf = dynamic_cast<const WebServicesMenuItem*>(c->GetSubMenuItem(0));
    ASSERT_NE(nullptr, leaf);
    EXPECT_EQ(L"leaf", leaf->text);
    EXPECT_FALSE(leaf->HasSubMenu());
    const auto* full = dynamic_cast<const WebServicesMenuItem*>(c->GetSubMenuItem(1));
    ASSERT_NE(nullptr, full);
    // The source filled the buffer and left no zero, so the copy has to end the text itself;
    // otherwise reading it would run past the buffer.
    EXPECT_EQ(std::wstring(127, L'w'), full->text);

    // The source is read only; the copy is independent of it.
    copy.reset();
    // Checked once the copy is gone, so it covers building and destroying: neither may add to the
    // source or delete from it.
    EXPECT_EQ(0, root.changes + child.changes + grandchild.changes);
    EXPECT_EQ(3, root.GetSubMenuCount());
    EXPECT_EQ(&child, root.GetSubMenuItem(1));
    EXPECT_EQ(L"leaf", grandchild.text);
}

TEST(WebServicesMenuItemTest, CyclicSourceIsCopiedToABoundedDepth) {
    ForeignItem loop(L"again");
    // The item is its own child, so a copy that followed the children without a limit would never
    // finish.
    loop.children = {&loop};
    WebServicesMenuItem copy(&loop);
    int depth = 0;
    const IWebServicesMenuItem* item = &copy;
    // The root counts as depth 0, and the item at the limit has no submenu, which ends the walk.
    while (item->HasSubMenu()) {
        item = item->GetSubMenuItem(0);
        ++depth;
    }
    EXPECT_EQ(WebServicesMenuItem::kMaxMenuDepth, depth);
    const Json::Value json = WebServicesMenuItemToJson(copy);
    EXPECT_EQ("again", json["SubMenu"][0]["Text"].asString());
}

TEST(WebServicesMenuItemTest, JsonFormOfATree) {
    ForeignItem foreign;  // outlives the menu that refers to it
    WebServicesMenuItem root;
    root.text = L"Sign In \u2713";
    root.id = L"loginButton";
    root.imageUrl = L"https://img.example/a.png";
    root.description = L"desc";
    root.actionUrl = L"qvcommand:open";
    root.isCheckable = true;
    auto* separator = new WebServicesMenuItem();
    separator->isSeparator = true;
    separator->isEnabled = false;
    auto* sub = new WebServicesMenuItem();
    sub->id = L"help";
    sub->isChecked = true;
    sub->isVisible = false;
    sub->AddSubMenuItem(&foreign);  // only foreign entries: "SubMenu" stays null
    root.AddSubMenuItem(separator);
    // Placed between two owned entries, so the skip must leave no gap: sub becomes element 1 of
    // the array.
    root.AddSubMenuItem(&foreign);  // skipped
    root.AddSubMenuItem(sub);
    const Json::Value expected = ParsedJson(R"({
        "IsSeparator": false, "IsCheckable": true, "IsChecked": false, "IsVisible": true, "IsEnabled": true,
        "Text": "Sign In \u2713", "Id": "loginButton", "ImageURL": "https://img.example/a.png",
        "Description": "desc", "ActionUrl": "qvcommand:open",
        "SubMenu": [
            {"IsSeparator": true, "IsCheckable": false, "IsChecked": false, "IsVisible": true, "IsEnabled": false,
             "Text": "", "Id": "", "ImageURL": "", "Description": "", "ActionUrl": "", "SubMenu": null},
            {"IsSeparator": false, "IsCheckable": false, "IsChecked": true, "IsVisible": false, "IsEnabled": true,
             "Text": "", "Id": "help", "ImageURL": "", "Description": "", "ActionUrl": "", "SubMenu": null}
        ]})");
    const Json::Value json = WebServicesMenuItemToJson(root);
    // Both sides pass through the same writer, and jsoncpp keeps members sorted by key, so the
    // order in the literal does not matter.
    EXPECT_EQ(WriteJson(expected), WriteJson(json));
    // A missing member would read as null too; the text comparison above is what shows that it is
    // really written.
    EXPECT_TRUE(json["SubMenu"][0]["SubMenu"].isNull());
    EXPECT_TRUE(json["IsSeparator"].isBool());
}

}  // namespace
