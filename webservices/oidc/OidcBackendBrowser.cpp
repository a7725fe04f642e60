// The browser of the OpenID Connect backend's sign-in.
#include "webservices/oidc/OidcBackendBrowser.h"

#include "webservices/common/Log.h"
#include "webservices/oidc/browser/DesktopOpeners.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>

extern char** environ;

namespace Quorvane {
namespace WebServices {

namespace {

constexpr int64_t kExitPollMs = 100;
// Each desktop way of showing the page gets this long before the next is tried.
constexpr int64_t kDesktopLimitMs = 5000;

std::mutex& LeftLock() {
    static std::mutex* lock = new std::mutex();  // never freed: used until the process ends
    return *lock;
}

std::vector<pid_t>& Left() {
    static auto* left = new std::vector<pid_t>();
    return *left;
}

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
        first = first.substr(0, first.find(':'));
        std::istringstream words(first);
        for (std::string word; words >> word;)
            command.push_back(word);
    }
    if (command.empty())
        command.push_back("xdg-open");
    return command;
}

BrowserProcess::~BrowserProcess() {
    if (pid <= 0)
        return;
    std::lock_guard<std::mutex> guard(LeftLock());
    Left().push_back(pid);
}

bool BrowserProcess::Start(const std::vector<std::string>& command, const std::string& url,
                           std::string& error) {
    ReapBrowsers();
    if (command.empty() || command[0].empty()) {
        error = "no browser command";
        return false;
    }
    std::vector<std::string> args = command;
    args.push_back(url);
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attributes, &all);
    pid_t child = -1;
    const int result = posix_spawnp(&child, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (result != 0) {
        error = "cannot start " + command[0] + ": " + std::strerror(result);
        return false;
    }
    pid = child;
    return true;
}

bool BrowserProcess::WaitForExit(const Oidc::Cancellation& stop, int& status) {
    if (pid <= 0)
        return false;
    for (;;) {
        int waitStatus = 0;
        const pid_t done = ::waitpid(pid, &waitStatus, WNOHANG);
        if (done == pid || (done < 0 && errno == ECHILD)) {
            status = done == pid ? StatusOf(waitStatus) : 1;
            pid = -1;
            return true;
        }
        if (stop.WaitFor(kExitPollMs))
            return false;
    }
}

void ReapBrowsers() {
    std::lock_guard<std::mutex> guard(LeftLock());
    std::vector<pid_t>& left = Left();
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
    if (OpenOnDesktop(openers, url, Common::LogInfo, way)) {
        Common::LogInfo("The sign-in page was handed to " + way);
        return SignInPageShown::kDesktop;
    }
    return browser.Start(command, url, error) ? SignInPageShown::kProcess : SignInPageShown::kFailed;
}

}  // namespace WebServices
}  // namespace Quorvane
