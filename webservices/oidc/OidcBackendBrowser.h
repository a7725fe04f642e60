// The browser of the OpenID Connect backend's sign-in: shown through the desktop where it can
// (ShowSignInPage), otherwise a program started without a shell with
// the authorization URL as its last argument (the provider file's browserCommand, else
// $BROWSER, else xdg-open), in a process group of its own, with standard input from /dev/null,
// standard output sent to standard error (the host's standard output is for its own lines)
// and no descriptor of ours beyond those three.
// Threads: one BrowserProcess belongs to one thread (the sign-in's). Processes that were still
// running when their sign-in ended are reaped later by ReapBrowsers, from any thread (a mutex
// guards that list).
#pragma once

#include "webservices/oidc/Cancellation.h"

#include <sys/types.h>

#include <string>
#include <vector>

namespace Quorvane {
namespace WebServices {

// The command to run: `configured` when not empty, else $BROWSER (its first entry, split at
// spaces), else xdg-open.
std::vector<std::string> BrowserCommand(const std::vector<std::string>& configured);

class BrowserProcess {
public:
    BrowserProcess() = default;
    ~BrowserProcess();  // a process still running is left to ReapBrowsers
    BrowserProcess(const BrowserProcess&) = delete;
    BrowserProcess& operator=(const BrowserProcess&) = delete;

    // Starts `command` with `url` appended. False with the reason in `error` when it cannot be
    // started (no such program, not executable).
    bool Start(const std::vector<std::string>& command, const std::string& url, std::string& error);
    // Waits until the process ends (true, with its exit status; a signal counts as 128 + its
    // number) or `stop` is cancelled (false).
    bool WaitForExit(const Oidc::Cancellation& stop, int& status);

private:
    pid_t pid = -1;
};

// Reaps browser processes of earlier sign-ins that have ended since.
void ReapBrowsers();

// How ShowSignInPage showed the page.
enum class SignInPageShown {
    kDesktop,  // the desktop portal or the user's service manager took it: nothing to watch
    kProcess,  // `browser` runs the browser command: its exit status tells whether it failed
    kFailed,   // nothing could show it; `error` says why
};

// Shows the sign-in page `url`: through the desktop (DesktopOpeners: the portal, the user's
// service manager), else by starting the browser command (`configured`, else $BROWSER, else
// xdg-open) as `browser`. Each way that fails logs one line. Blocks for at most the openers'
// limits (a few seconds each).
SignInPageShown ShowSignInPage(const std::vector<std::string>& configured, const std::string& url,
                               BrowserProcess& browser, std::string& error);

}  // namespace WebServices
}  // namespace Quorvane
