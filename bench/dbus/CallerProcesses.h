// The caller processes of the transport comparison: N copies of the benchmark program started
// in caller mode, each connected and warmed up before any starts measuring. They are released
// together through one pipe whose write end the parent closes (every caller's read returns at
// that moment), and each writes its per-call latencies on its standard output. Main thread only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace QvDBusBench {

class CallerProcesses {
public:
    CallerProcesses() = default;
    ~CallerProcesses();  // kills callers that still run
    CallerProcesses(const CallerProcesses&) = delete;
    CallerProcesses& operator=(const CallerProcesses&) = delete;

    // Starts `count` processes of `argv` (the release pipe's read end is their descriptor 3) and
    // waits, up to `timeout`, for each to print its "ready" line. False with `error` otherwise.
    bool Start(int count, const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
               std::string& error);
    // Releases every caller and collects their latencies (nanoseconds) until each printed its
    // "end" line; `elapsed` is from the release to the last "end". False when one failed or
    // `timeout` passed.
    bool Run(std::vector<int64_t>& latenciesNs, std::chrono::nanoseconds& elapsed,
             std::chrono::milliseconds timeout, std::string& error);

private:
    void StopAll();

    std::vector<pid_t> pids;
    std::vector<int> outputs;  // read ends of the callers' standard output
    std::vector<std::string> buffered;
    int releaseWrite = -1;
};

// The caller's side: blocks until the parent releases the callers.
void WaitForRelease();

}  // namespace QvDBusBench
