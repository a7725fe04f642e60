// The login button menus of the backends: one tree per sign-in state (signed out, or signed in
// as a given user), built on first use and kept, unchanged, for the life of the process, so
// that a tree handed to a caller stays valid while it is read. Entry ids: "loginButton" (the
// root), "signIn", "account", "accountSettings", "signOut", "help", "help.gettingStarted",
// "help.about"; each entry's action URL is "qvcommand:<id>".
// Threads: any; one mutex guards the set of trees.
#pragma once

#include "webservices/IWebServicesMenuItem.h"

#include <string>

namespace Quorvane {
namespace WebServicesUI {
namespace Common {

// What the menu shows: signed out, or the user (display name and email on the root entry).
struct LoginMenuState {
    bool signedIn = false;
    std::wstring userName;
    std::wstring displayName;
    std::wstring email;
    std::wstring imageUrl;
};

IWebServicesMenuItem* LoginMenuFor(const LoginMenuState& state);

}  // namespace Common
}  // namespace WebServicesUI
}  // namespace Quorvane
