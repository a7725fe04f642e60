#include "bench/dbus/CallerProcesses.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

extern char** environ;

namespace QvDBusBench {
namespace {

constexpr int kReleaseFd = 3;

int64_t MsLeft(std::chrono::steady_clock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
        .count();
}

// Reads what is there from `fd` into `buffer`; false at end of output or on an error.
bool ReadSome(int fd, std::string& buffer) {
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        buffer.append(chunk, static_cast<size_t>(n));
        return true;
    }
}

}  // namespace

void WaitForRelease() {
    char byte;
    while (::read(kReleaseFd, &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(kReleaseFd);
}

CallerProcesses::~CallerProcesses() {
    StopAll();
}

void CallerProcesses::StopAll() {
    if (releaseWrite >= 0)
        ::close(releaseWrite);
    releaseWrite = -1;
    for (pid_t pid : pids) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    pids.clear();
    for (int fd : outputs)
        ::close(fd);
    outputs.clear();
    buffered.clear();
}

bool CallerProcesses::Start(int count, const std::vector<std::string>& argv,
                            std::chrono::milliseconds timeout, std::string& error) {
    StopAll();
    int release[2];
    if (::pipe2(release, O_CLOEXEC) != 0) {
        error = "pipe: " + std::string(std::strerror(errno));
        return false;
    }
    releaseWrite = release[1];
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (std::string& arg : args)
        argp.push_back(&arg[0]);
    argp.push_back(nullptr);
    for (int i = 0; i < count; ++i) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) {
            error = "pipe: " + std::string(std::strerror(errno));
            ::close(release[0]);
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, release[0], kReleaseFd);
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (rc != 0) {
            ::close(out[0]);
            ::close(release[0]);
            error = "cannot start " + args[0] + ": " + std::strerror(rc);
            return false;
        }
        pids.push_back(pid);
        outputs.push_back(out[0]);
        buffered.emplace_back();
    }
    ::close(release[0]);

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (size_t i = 0; i < outputs.size(); ++i) {
        while (buffered[i].find("ready\n") == std::string::npos) {
            pollfd p{outputs[i], POLLIN, 0};
            const int64_t left = MsLeft(deadline);
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0 ||
                !ReadSome(outputs[i], buffered[i])) {
                error = "caller " + std::to_string(i) + " did not get ready: " + buffered[i];
                return false;
            }
        }
        buffered[i].erase(0, buffered[i].find("ready\n") + 6);
    }
    return true;
}

bool CallerProcesses::Run(std::vector<int64_t>& latenciesNs, std::chrono::nanoseconds& elapsed,
                          std::chrono::milliseconds timeout, std::string& error) {
    const auto start = std::chrono::steady_clock::now();
    ::close(releaseWrite);
    releaseWrite = -1;
    const auto deadline = start + timeout;
    std::vector<bool> ended(outputs.size(), false);
    size_t open = outputs.size();
    auto last = start;
    while (open > 0) {
        std::vector<pollfd> polls;
        std::vector<size_t> index;
        for (size_t i = 0; i < outputs.size(); ++i) {
            if (!ended[i]) {
                polls.push_back({outputs[i], POLLIN, 0});
                index.push_back(i);
            }
        }
        const int64_t left = MsLeft(deadline);
        if (left <= 0 || ::poll(polls.data(), polls.size(), static_cast<int>(left)) <= 0) {
            error = "the callers did not finish in time";
            return false;
        }
        for (size_t k = 0; k < polls.size(); ++k) {
            if (polls[k].revents == 0)
                continue;
            const size_t i = index[k];
            const bool more = ReadSome(outputs[i], buffered[i]);
            const size_t end = buffered[i].find("end\n");
            if (end != std::string::npos) {
                last = std::chrono::steady_clock::now();
                ended[i] = true;
                --open;
                std::istringstream numbers(buffered[i].substr(0, end));
                int64_t ns = 0;
                while (numbers >> ns)
                    latenciesNs.push_back(ns);
            } else if (!more) {
                error = "caller " + std::to_string(i) + " failed: " + buffered[i];
                return false;
            }
        }
    }
    elapsed = last - start;
    for (pid_t pid : pids)
        ::waitpid(pid, nullptr, 0);
    pids.clear();
    return true;
}

}  // namespace QvDBusBench
