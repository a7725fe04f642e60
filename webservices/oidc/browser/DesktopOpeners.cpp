/*
 * Builds the ordered list of ways to show a sign-in page from the configuration and the process
 * environment, then walks that list until one opener succeeds.
 */
#include "webservices/oidc/browser/DesktopOpeners.h"

#include "webservices/oidc/browser/PortalOpener.h"
#include "webservices/oidc/browser/UserManagerOpener.h"

namespace Quorvane {
namespace WebServices {

UrlOpeners DesktopOpeners(const std::vector<std::string>& configuredCommand,
                          const std::vector<std::string>& command, int64_t limitMs) {
    UrlOpeners openers;
    if (configuredCommand.empty()) {
        const std::string bus = PortalOpener::SessionBusAddress();
        // Without a bus address the portal gets no entry, so the list may come back empty, and
        // OpenOnDesktop then returns false at once.
        if (!bus.empty())
            openers.push_back(std::make_unique<PortalOpener>(bus, limitMs));
    }
    if (UserManagerOpener::UnderUserManager())
        openers.push_back(std::make_unique<UserManagerOpener>(command, limitMs));
    return openers;
}

bool OpenOnDesktop(const UrlOpeners& openers, const std::string& url,
                   const std::function<void(const std::string&)>& note, std::string& way) {
    for (const auto& opener : openers) {
        // Declared inside the loop so that one opener's reason cannot end up in the note about the
        // next.
        std::string error;
        if (opener->Open(url, error)) {
            way = opener->Name();
            return true;
        }
        if (note)
            note("The sign-in page could not be shown through " + opener->Name() + ": " + error);
    }
    return false;
}

}  // namespace WebServices
}  // namespace Quorvane
