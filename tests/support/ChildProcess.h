// A helper program run as a child process by the tests: started with posix_spawnp, standard
// input from /dev/null, standard output (and, when asked, standard error) read through pipes
// with a time limit. The destructor stops a child that still runs (SIGTERM, then SIGKILL) and
// reaps it; every wait here is bounded.
//
// Threads: one ChildProcess is used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace QvTest {

// This process's environment with `changes` applied (an empty value removes the variable), as
// NAME=VALUE entries.
std::vector<std::string> EnvironmentWith(const std::map<std::string, std::string>& changes);
// The NUL-terminated pointer array of `texts` that exec-style calls take (valid while `texts` is).
std::vector<char*> ExecArray(std::vector<std::string>& texts);
// Reaps child `pid` if it ends within `timeout`: its exit status (128 + the signal when one
// ended it), or -1 while it still runs.
int WaitForExit(pid_t pid, std::chrono::milliseconds timeout);

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts argv[0] (looked up in PATH when it has no slash) with this process's environment,
    // changed by `environment` (an empty value removes the variable). With `captureErrorOutput`
    // standard error is read by ReadToEnd; otherwise the child writes to this process's.
    // A child started before is stopped first. False with `error` set when it cannot start.
    bool Start(const std::vector<std::string>& argv, bool captureErrorOutput,
               const std::map<std::string, std::string>& environment, std::string& error);

    // The next whole line of standard output, without its newline. False when the child closed
    // its output first or `timeout` passed.
    bool ReadLine(std::string& line, std::chrono::milliseconds timeout);

    // Everything the child still writes until it closes its outputs; false when `timeout` passed
    // first (what arrived until then is kept).
    bool ReadToEnd(std::string& output, std::string& errorOutput, std::chrono::milliseconds timeout);

    // The exit status (128 + the signal when one ended it), or -1 while it still runs at `timeout`.
    int Wait(std::chrono::milliseconds timeout);
    bool Running();
    // SIGTERM, up to `grace` to end, then SIGKILL; reaps the child.
    void Stop(std::chrono::milliseconds grace = std::chrono::seconds(3));

    pid_t Pid() const { return pid; }

private:
    void CloseOutputs();

    pid_t pid = -1;
    bool reaped = false;
    int status = -1;
    int outFd = -1;
    int errFd = -1;
    std::string outBuffer;  // standard output read but not yet returned by ReadLine
};

}  // namespace QvTest
