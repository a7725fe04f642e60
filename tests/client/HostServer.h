// A QvSSO server for client tests: the host program started as a child process on the test's
// private folders (registry, key material, accounts), ports chosen by the system. Main thread.
#pragma once

#include "ChildProcess.h"

#include <memory>
#include <string>

namespace QvTest {

// Key material (1024-bit, generated once per test process) and an accounts file with the user
// kTestUser / kTestPassword.
extern const char* const kTestUser;
extern const char* const kTestPassword;
const std::string& TestKeyDirectory();
const std::string& TestAccountsFile();

std::string HostProgram();    // build/bin/qvsso-server
std::string ClientProgram();  // build/bin/qvsso

class HostServer {
public:
    HostServer() = default;
    ~HostServer();  // Stop()

    // Starts the host with the test key material and accounts and waits for its ready line.
    bool Start(const std::string& keyDirectory = TestKeyDirectory());
    // Starts the host of the named account `account` on the accounts file `accountsFile`, with
    // the account's own default key material, log file and server names.
    bool StartAccount(const std::string& account, const std::string& accountsFile);
    // SIGTERM and wait: the host removes its registry records.
    int Stop();
    // SIGKILL: the records stay behind, naming a dead process.
    void Kill();

    int RequestPort() const { return requestPort; }
    int EventPort() const { return eventPort; }
    pid_t Pid() const { return child ? child->Pid() : -1; }
    // Its standard output and error, then its log file: for failure messages.
    std::string Log() const;

private:
    bool WaitUntilReady();

    std::unique_ptr<ChildProcess> child;
    int requestPort = 0;
    int eventPort = 0;
    std::string logFile;
};

}  // namespace QvTest
