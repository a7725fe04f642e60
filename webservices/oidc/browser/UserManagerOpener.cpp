/*
 * Has systemd-run start the browser in the user's service manager, and waits for that helper
 * rather than for the browser itself. Open builds the command line, spawns it through SpawnProgram
 * and polls until the helper exits or the limit passes. Each way out of the polling loop has
 * either reaped the helper or found that it cannot be waited for.
 */
#include "webservices/oidc/browser/UserManagerOpener.h"

#include "webservices/oidc/browser/SpawnProgram.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

namespace Quorvane {
namespace WebServices {

namespace {

constexpr int64_t kPollMs = 20;

}  // namespace

UserManagerOpener::UserManagerOpener(std::vector<std::string> browser, int64_t limit, std::string program)
    : command(std::move(browser)), limitMs(limit), systemdRun(std::move(program)) {}

bool UserManagerOpener::UnderUserManager(const char* managerPid, const char* invocationId, long parentPid) {
    if (managerPid == nullptr || invocationId == nullptr || invocationId[0] == '\0')
        return false;
    char* end = nullptr;
    // strtol reports overflow through errno and does not reset it, so it is cleared first.
    errno = 0;
    const long pid = std::strtol(managerPid, &end, 10);
    // The whole text must be a number equal to the parent's pid: with parent 1234, "1234" passes,
    // while "1234x", "" and "1" fail. A process further down may inherit both variables but has
    // another parent, so it is turned away.
    return errno == 0 && end != managerPid && *end == '\0' && pid > 1 && pid == parentPid;
}

bool UserManagerOpener::UnderUserManager() {
    return UnderUserManager(std::getenv("MANAGERPID"), std::getenv("INVOCATION_ID"), static_cast<long>(::getppid()));
}

std::vector<std::string> UserManagerOpener::CommandLine(const std::string& url) const {
    std::vector<std::string> line = {systemdRun,
                                     "--user",
                                     "--quiet",
                                     "--collect",
                                     "--description=QvSSO sign-in page",
                                     // Started once the program runs, so that a missing browser fails here.
                                     "--property=Type=exec",
                                     // Up while the browser lives, even after the program that started it ended.
                                     "--property=ExitType=cgroup",
                                     "--"};
    line.insert(line.end(), command.begin(), command.end());
    line.push_back(url);
    return line;
}

bool UserManagerOpener::Open(const std::string& url, std::string& error) {
    if (command.empty() || command[0].empty()) {
        error = "no browser command";
        return false;
    }
    pid_t child = -1;
    if (!SpawnProgram(CommandLine(url), false, child, error))
        return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    for (;;) {
        int status = 0;
        // Gives 0 while the helper still runs. Polling comes before the deadline check, so a
        // helper that ended during the last sleep still counts.
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
                return true;
            // Death by a signal is reported the way shells do, as 128 plus the signal number:
            // SIGKILL (9) gives 137.
            error = systemdRun + " ended with status " +
                    std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
            return false;
        }
        if (done < 0 && errno != EINTR) {
            error = systemdRun + " could not be waited for: " + std::strerror(errno);
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(child, SIGKILL);
            // Blocks until the killed helper is reaped, retrying when a signal interrupts, so that
            // no zombie is left.
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            error = systemdRun + " did not finish within " + std::to_string(limitMs) + " ms";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
}

}  // namespace WebServices
}  // namespace Quorvane
