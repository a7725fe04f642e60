// The browser of the OpenID Connect backend's sign-in.
#include "webservices/oidc/OidcBackendBrowser.h"

#include "webservices/common/Log.h"
#include "webservices/oidc/browser/DesktopOpeners.h"
#include "webservices/oidc/browser/SpawnProgram.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>


namespace Quorvane {
namespace WebServices {

namespace {

// WaitForExit asks waitpid once per round and then waits up to this long, so an exit can be
// noticed about 100 ms late.
constexpr int64_t kExitPollMs = 100;
// Each desktop way of showing the page gets this long before the next is tried.
constexpr int64_t kDesktopLimitMs = 5000;

std::mutex& LeftLock() {
    static std::mutex* lock = new std::mutex();  // never freed: used until the process ends
    return *lock;
}

// Children whose BrowserProcess was destroyed before they were reaped. Touch the list only while
// holding LeftLock().
std::vector<pid_t>& Left() {
    static auto* left = new std::vector<pid_t>();
    return *left;
}

// Folds a waitpid status into one number as shells do: exit(3) gives 3, death by SIGTERM (15)
// gives 143.
int StatusOf(int waitStatus) {
    if (WIFEXITED(waitStatus))
        return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus))
        return 128 + WTERMSIG(waitStatus);
    return 1;
}

}  // namespace

std::vector<std::string> BrowserCommand(const std::vector<std::string>& configured) {
    if (!configured.empty())
        return configured;
    std::vector<std::string> command;
    const char* browser = std::getenv("BROWSER");
    if (browser != nullptr && browser[0] != '\0') {
        // $BROWSER may list several commands separated by ':'; the first one is used.
        std::string first(browser);
        // Without a ':' find returns npos and the whole value stays. "viewer -n:other" becomes
        // "viewer" and "-n"; quotes are not interpreted.
        first = first.substr(0, first.find(':'));
        std::istringstream words(first);
        for (std::string word; words >> word;)
            command.push_back(word);
    }
    // Also reached when $BROWSER is only blanks or starts with ':', since neither yields a word.
    if (command.empty())
        command.push_back("xdg-open");
    return command;
}

// Neither kills nor waits for the child: its pid is queued so that a later ReapBrowsers can
// collect it.
BrowserProcess::~BrowserProcess() {
    if (pid <= 0)
        return;
    std::lock_guard<std::mutex> guard(LeftLock());
    Left().push_back(pid);
}

bool BrowserProcess::Start(const std::vector<std::string>& command, const std::string& url,
                           std::string& error) {
    // Collects ended children of earlier sign-ins first, so zombies do not pile up from one start
    // to the next.
    ReapBrowsers();
    if (command.empty() || command[0].empty()) {
        error = "no browser command";
        return false;
    }
    std::vector<std::string> args = command;
    args.push_back(url);
    pid_t child = -1;
    if (!SpawnProgram(args, true, child, error))
        return false;
    // Set only after a successful spawn, so a failed first start leaves nothing to wait for or
    // queue.
    pid = child;
    return true;
}

bool BrowserProcess::WaitForExit(const Oidc::Cancellation& stop, int& status) {
    if (pid <= 0)
        return false;
    for (;;) {
        int waitStatus = 0;
        const pid_t done = ::waitpid(pid, &waitStatus, WNOHANG);
        // ECHILD means there is no such child left to wait for; its real status is lost, so 1 is
        // reported, which callers treat as a failure.
        if (done == pid || (done < 0 && errno == ECHILD)) {
            status = done == pid ? StatusOf(waitStatus) : 1;
            // A reaped pid may be reused by the system, so the destructor must not queue it.
            pid = -1;
            return true;
        }
        // pid stays set here, so the destructor still hands the running process over.
        if (stop.WaitFor(kExitPollMs))
            return false;
    }
}

void ReapBrowsers() {
    std::lock_guard<std::mutex> guard(LeftLock());
    std::vector<pid_t>& left = Left();
    // With WNOHANG waitpid returns 0 for a running child, which stays listed, and the lock is
    // never held for a blocking wait.
    left.erase(std::remove_if(left.begin(), left.end(),
                              [](pid_t p) {
                                  int waitStatus = 0;
                                  const pid_t done = ::waitpid(p, &waitStatus, WNOHANG);
                                  return done == p || (done < 0 && errno == ECHILD);
                              }),
               left.end());
}

SignInPageShown ShowSignInPage(const std::vector<std::string>& configured, const std::string& url,
                               BrowserProcess& browser, std::string& error) {
    const std::vector<std::string> command = BrowserCommand(configured);
    const UrlOpeners openers = DesktopOpeners(configured, command, kDesktopLimitMs);
    std::string way;
    // On this path `browser` is never started, so its WaitForExit would return false at once.
    if (OpenOnDesktop(openers, url, Common::LogInfo, way)) {
        Common::LogInfo("The sign-in page was handed to " + way);
        return SignInPageShown::kDesktop;
    }
    return browser.Start(command, url, error) ? SignInPageShown::kProcess : SignInPageShown::kFailed;
}

}  // namespace WebServices
}  // namespace Quorvane
