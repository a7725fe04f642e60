// The login button menus of the simulated user-interface library.
#include "webservices/sim/SimLoginMenu.h"

#include "webservices/sim/SimMenuItem.h"

#include <map>
#include <memory>
#include <mutex>

namespace Quorvane {
namespace WebServicesUI {
namespace Sim {

namespace {

// Builds login menu trees from a sign-in state and caches them by the values they show.
// LoginMenuFor turns the state into a key and calls Build only for a key not seen before; Build
// puts the tree together from Entry and HelpMenu items. An item's action is its id behind a
// command prefix, so signOut gives qvcommand:signOut.
SimMenuItem* Entry(const wchar_t* id, const wchar_t* text, const wchar_t* description = L"") {
    auto* item = new SimMenuItem(id, text);
    item->description = description;
    item->actionUrl = std::wstring(L"qvcommand:") + id;
    return item;
}

SimMenuItem* HelpMenu() {
    SimMenuItem* help = Entry(L"help", L"Help");
    help->AddSubMenuItem(Entry(L"help.gettingStarted", L"Getting Started"));
    help->AddSubMenuItem(Entry(L"help.about", L"About Your Account"));
    return help;
}

std::unique_ptr<SimMenuItem> Build(const WebServices::Sim::MenuState& state) {
    std::unique_ptr<SimMenuItem> root(Entry(L"loginButton", L"Sign In"));
    if (!state.signedIn) {
        root->AddSubMenuItem(Entry(L"signIn", L"Sign In", L"Sign in to your account"));
        root->AddSubMenuItem(SimMenuItem::Separator());
        root->AddSubMenuItem(HelpMenu());
        return root;
    }
    root->text = state.displayName;
    root->description = state.email;
    root->imageUrl = L"https://profile.quorvane.invalid/avatar/default.png";
    SimMenuItem* account = Entry(L"account", (L"Signed in as " + state.userName).c_str());
    // This line only shows who is signed in.
    account->isEnabled = false;
    root->AddSubMenuItem(account);
    root->AddSubMenuItem(SimMenuItem::Separator());
    root->AddSubMenuItem(Entry(L"accountSettings", L"Account Settings"));
    root->AddSubMenuItem(Entry(L"signOut", L"Sign Out"));
    root->AddSubMenuItem(SimMenuItem::Separator());
    root->AddSubMenuItem(HelpMenu());
    return root;
}

}  // namespace

IWebServicesMenuItem* LoginMenuFor(const WebServices::Sim::MenuState& state) {
    static std::mutex lock;
    static auto* menus = new std::map<std::wstring, std::unique_ptr<SimMenuItem>>();  // never freed
    // The key must cover each state field that Build reads, or a user would get a tree with
    // outdated text. The line breaks keep fields apart: without them, ab with c and a with bc
    // would share a key.
    const std::wstring key = state.signedIn
                                 ? L"in\n" + state.userName + L"\n" + state.displayName + L"\n" + state.email
                                 : std::wstring(L"out");
    std::lock_guard<std::mutex> guard(lock);
    auto it = menus->find(key);
    // Building under the lock gives threads that ask for the same state the same tree. The map
    // keeps ownership, so callers must not delete the result.
    if (it == menus->end())
        it = menus->emplace(key, Build(state)).first;
    return it->second.get();
}

}  // namespace Sim
}  // namespace WebServicesUI
}  // namespace Quorvane
