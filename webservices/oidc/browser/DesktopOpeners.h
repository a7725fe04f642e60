// Where the sign-in page is shown before the backend starts a browser program as its own child:
// the desktop portal (when no browserCommand names a browser: the portal shows the desktop's
// default one), then the user's service manager (only when the server runs as its service),
// each within its time limit. When all of them fail, the backend starts browserCommand /
// $BROWSER / xdg-open itself, as without a desktop.
// Threads: pure functions and the openers' own rules; OpenOnDesktop calls `note` on the
// caller's thread, with no lock held.
#pragma once

#include "webservices/oidc/browser/IUrlOpener.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Quorvane {
namespace WebServices {

using UrlOpeners = std::vector<std::unique_ptr<IUrlOpener>>;

// The openers of this process's environment for a provider file's `configuredCommand` (empty
// when it names none); `command` is the browser program the user manager would start.
UrlOpeners DesktopOpeners(const std::vector<std::string>& configuredCommand,
                          const std::vector<std::string>& command, int64_t limitMs);

// Tries `openers` in order until one shows `url`: true with its name in `way`. Each one that
// fails gives `note` one line naming it and why.
bool OpenOnDesktop(const UrlOpeners& openers, const std::string& url,
                   const std::function<void(const std::string&)>& note, std::string& way);

}  // namespace WebServices
}  // namespace Quorvane
