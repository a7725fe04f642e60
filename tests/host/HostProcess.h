// The host program run as a child process by the host tests: its standard output and error go
// to files the test reads; its environment is the test's, with changes. Main thread only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace QvHostTest {

// build/bin/qvsso-server
std::string HostProgram();

class HostProcess {
public:
    HostProcess() = default;
    ~HostProcess();  // kills a child that still runs
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    // Starts the host with `arguments`; `environment` entries replace (or, when empty, remove)
    // variables of the test's environment.
    bool Start(const std::vector<std::string>& arguments,
               const std::map<std::string, std::string>& environment = {});

    // Waits for a standard-output line that starts with `prefix`; empty after `timeout`.
    std::string WaitForLine(const std::string& prefix, std::chrono::milliseconds timeout) const;
    std::string Output() const;
    std::string ErrorOutput() const;

    void Signal(int signalNumber);
    // The exit status (128 + signal when killed by one), or -1 while it still runs at `timeout`.
    int Wait(std::chrono::milliseconds timeout);
    bool Running();
    pid_t Pid() const { return pid; }

private:
    pid_t pid = -1;
    bool reaped = false;
    int status = -1;
    std::string outputPath;
    std::string errorPath;
};

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the host to its end (killed after `timeout`).
RunResult RunHost(const std::vector<std::string>& arguments,
                  const std::map<std::string, std::string>& environment = {},
                  std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace QvHostTest
