// The login button menus of the simulated user-interface library: one tree per sign-in state
// (signed out, or signed in as a given user), built on first use and kept, unchanged, for the
// life of the process, so that a tree handed to a caller stays valid while it is read.
// Threads: any; one mutex guards the set of trees.
#pragma once

#include "webservices/IWebServicesMenuItem.h"
#include "webservices/sim/SimLibrary.h"

namespace Quorvane {
namespace WebServicesUI {
namespace Sim {

IWebServicesMenuItem* LoginMenuFor(const WebServices::Sim::MenuState& state);

}  // namespace Sim
}  // namespace WebServicesUI
}  // namespace Quorvane
