// Shared by the stress tests: an in-process server fixture (a real SSOServer on system-chosen
// loopback ports over the simulated web-services library, signed in as the test user), child
// processes (the host program, the stress product helper) with their output in files, and
// resource readings of a process from /proc.
//
// Threads: the fixture and ChildProcess belong to the test's main thread, which runs the Qt
// event loop the server's main-thread requests need (see Pump). Products may run on any thread.
#pragma once

#include "ProcessStats.h"
#include "TestProduct.h"
#include "core/SSOServer.h"

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace QvStress {

constexpr const char* kServerName = "QvSSOStressServer";
constexpr const char* kEventServerName = "QvSSOStressEvents";
constexpr const char* kProcessName = "stress-test";
constexpr const char* kUser = "stress-user";
constexpr const char* kPassword = "Pa55-stress-secret";

// Polls `done` every few milliseconds (running no events) until it holds; false at the limit.
bool WaitFor(const std::function<bool()>& done, int timeoutMs = 10000);

// Runs the calling (main) thread's Qt events until `done` holds; false at the limit.
bool Pump(const std::function<bool()>& done, int timeoutMs = 60000);

// build/bin/<name>
std::string Program(const std::string& name);

// One child process; standard output and error go to files. Killed (SIGKILL) and reaped on
// destruction when it still runs.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts `program` with `arguments`. `environment` entries replace variables of this
    // process's environment. With `fileLimit` > 0 the child's descriptor limit (soft and hard)
    // is set to it right after the start.
    bool Start(const std::string& program, const std::vector<std::string>& arguments,
               const std::map<std::string, std::string>& environment = {}, int fileLimit = 0);
    // The first standard-output line starting with `prefix` (without the prefix), waiting up to
    // `timeoutMs` while running the Qt events of this thread when `pump`; empty when none came.
    std::string WaitForLine(const std::string& prefix, int timeoutMs, bool pump = false);
    std::string Output() const;
    std::string ErrorOutput() const;
    void Signal(int signalNumber);
    // Exit status, 128 + signal when killed, -1 when still running after `timeoutMs`.
    int Wait(int timeoutMs);
    pid_t Pid() const { return pid; }

private:
    pid_t pid = -1;
    bool reaped = false;
    int status = -1;
    std::string outputPath;
    std::string errorPath;
};

// The host program qvsso-server started with the test's environment, on its own server names;
// `requestPort` and `eventPort` from its ready line.
struct HostServer {
    ChildProcess process;
    int requestPort = 0;
    int eventPort = 0;
    // Starts and waits for the ready line. `accountsFile` as --accounts.
    bool Start(const std::string& serverName, const std::string& eventServerName,
               const std::string& accountsFile, int threads = 0, int fileLimit = 0);
};

// Resources of a process from /proc.
using QvTest::ContextSwitches;
using QvTest::CpuTimeMs;
using QvTest::OpenDescriptors;
using QvTest::ResidentKb;

// The user's accounts file (kUser / kPassword), written once per process.
const std::string& AccountsFile();

// A fixture with a fresh simulated library, its user signed in, and a started in-process
// server with both ports known.
class InProcessServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    void StartServer(int threads = 0);
    // A connected product with a session (the hand-shake runs through this thread's events).
    std::unique_ptr<QvTest::TestProduct> Product(const std::string& name = "StressProduct");
    // Event pollers that each sent one poll and whose connections the event server has taken in.
    std::vector<std::unique_ptr<QvTest::EventPoller>> Pollers(int count);

    std::unique_ptr<Quorvane::SSO::SSOServer> server;
    int requestPort = 0;
    int eventPort = 0;
};

}  // namespace QvStress
