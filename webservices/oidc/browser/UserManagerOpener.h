// Starts the browser as a transient service of the user's service manager (systemd-run
// --user), when the server itself runs as a service of that manager. The browser is then the
// manager's child, not the server's: it runs without the server's sandbox and with the
// manager's current environment (DISPLAY, WAYLAND_DISPLAY once the desktop session imported
// them). The unit lives as long as any of its processes (ExitType=cgroup), so a launcher that
// hands the page to a browser and exits does not take the browser with it.
// Threads: any thread; Open blocks until systemd-run ends or the limit passes (then it is
// killed and reaped).
#pragma once

#include "webservices/oidc/browser/IUrlOpener.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Quorvane {
namespace WebServices {

class UserManagerOpener final : public IUrlOpener {
public:
    // `command`: the browser program and its arguments, the URL appended; `systemdRun`: the
    // program that asks the manager (looked up in PATH).
    UserManagerOpener(std::vector<std::string> command, int64_t limitMs, std::string systemdRun = "systemd-run");

    // True when `managerPid` (MANAGERPID of the environment) names the parent process and
    // `invocationId` (INVOCATION_ID) is set: this process is a service of the user manager.
    static bool UnderUserManager(const char* managerPid, const char* invocationId, long parentPid);
    // The same for this process.
    static bool UnderUserManager();

    // The systemd-run command line for `url`.
    std::vector<std::string> CommandLine(const std::string& url) const;

    std::string Name() const override { return "the user's service manager"; }
    bool Open(const std::string& url, std::string& error) override;

private:
    std::vector<std::string> command;
    int64_t limitMs;
    std::string systemdRun;
};

}  // namespace WebServices
}  // namespace Quorvane
