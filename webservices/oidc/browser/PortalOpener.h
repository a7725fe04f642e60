// Opens a web page through the desktop portal's OpenURI interface on the session bus, so that
// the desktop's own browser shows it, outside whatever sandbox the server runs in. The portal
// is used when its name has an owner on the bus or the bus can start it; otherwise Open fails
// at once. Each Open makes a connection of its own (closed when it returns), so no bus state
// outlives a call; connecting and every call share one time limit.
// Threads: any thread; one Open at a time per object (no state between calls).
#pragma once

#include "webservices/oidc/browser/IUrlOpener.h"

#include <cstdint>
#include <string>

namespace Quorvane {
namespace WebServices {

class PortalOpener final : public IUrlOpener {
public:
    // `busAddress`: the session bus's D-Bus address (empty: no bus, Open fails at once).
    PortalOpener(std::string busAddress, int64_t limitMs);

    // The session bus of this process's environment: DBUS_SESSION_BUS_ADDRESS, else the
    // socket "bus" in XDG_RUNTIME_DIR when it exists; empty otherwise (never an autolaunch).
    static std::string SessionBusAddress();

    std::string Name() const override { return "the desktop portal"; }
    bool Open(const std::string& url, std::string& error) override;

private:
    std::string busAddress;
    int64_t limitMs;
};

}  // namespace WebServices
}  // namespace Quorvane
