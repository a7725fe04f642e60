// The login button menus of the backends.
#include "webservices/common/LoginMenu.h"

#include "webservices/common/MenuItem.h"

#include <map>
#include <memory>
#include <mutex>

namespace Quorvane {
namespace WebServicesUI {
namespace Common {

namespace {

// Builds the login menu as a tree of MenuItem objects and keeps each finished tree in a map keyed
// by the state it shows. LoginMenuFor turns the state into a key, and on a miss Build assembles
// the root, its entries and the help sub-menu. The entries are created with new and become owned
// by their parent once added.
MenuItem* Entry(const wchar_t* id, const wchar_t* text, const wchar_t* description = L"") {
    auto* item = new MenuItem(id, text);
    item->description = description;
    item->actionUrl = std::wstring(L"qvcommand:") + id;
    return item;
}

MenuItem* HelpMenu() {
    MenuItem* help = Entry(L"help", L"Help");
    help->AddSubMenuItem(Entry(L"help.gettingStarted", L"Getting Started"));
    help->AddSubMenuItem(Entry(L"help.about", L"About Your Account"));
    return help;
}

// The root starts out with the signed-out text, which the signed-in branch replaces with the
// user's name, email and picture.
std::unique_ptr<MenuItem> Build(const LoginMenuState& state) {
    std::unique_ptr<MenuItem> root(Entry(L"loginButton", L"Sign In"));
    if (!state.signedIn) {
        root->AddSubMenuItem(Entry(L"signIn", L"Sign In", L"Sign in to your account"));
        root->AddSubMenuItem(MenuItem::Separator());
        root->AddSubMenuItem(HelpMenu());
        return root;
    }
    root->text = state.displayName;
    root->description = state.email;
    root->imageUrl = state.imageUrl;
    MenuItem* account = Entry(L"account", (L"Signed in as " + state.userName).c_str());
    // This entry just shows who is signed in, so it is disabled.
    account->isEnabled = false;
    root->AddSubMenuItem(account);
    root->AddSubMenuItem(MenuItem::Separator());
    root->AddSubMenuItem(Entry(L"accountSettings", L"Account Settings"));
    root->AddSubMenuItem(Entry(L"signOut", L"Sign Out"));
    root->AddSubMenuItem(MenuItem::Separator());
    root->AddSubMenuItem(HelpMenu());
    return root;
}

}  // namespace

IWebServicesMenuItem* LoginMenuFor(const LoginMenuState& state) {
    static std::mutex lock;
    static auto* menus = new std::map<std::wstring, std::unique_ptr<MenuItem>>();  // never freed
    // All the shown fields go into the key, so a changed display name yields a new tree while the
    // old one stays valid. The line breaks keep user "ab" with name "c" apart from user "a" with
    // name "bc".
    const std::wstring key = state.signedIn ? L"in\n" + state.userName + L"\n" + state.displayName + L"\n" +
                                                  state.email + L"\n" + state.imageUrl
                                            : std::wstring(L"out");
    // Held while building too, so two threads asking for a new state get the same tree.
    std::lock_guard<std::mutex> guard(lock);
    auto it = menus->find(key);
    if (it == menus->end())
        it = menus->emplace(key, Build(state)).first;
    return it->second.get();
}

}  // namespace Common
}  // namespace WebServicesUI
}  // namespace Quorvane
