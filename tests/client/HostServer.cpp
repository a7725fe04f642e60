/*
 * Runs the server program as a child process and gives tests its ports, process id and log. A
 * start method replaces `child`, sets `logFile`, launches the program and then blocks in
 * WaitUntilReady, which fills in the ports. The key folder and accounts file are built on first
 * use and shared by later callers in the process.
 */
#include "HostServer.h"

#include "TestEnvironment.h"
#include "crypto/KeyMaterial.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace QvTest {

const char* const kTestUser = "alice";
const char* const kTestPassword = "wonderland";

const std::string& TestKeyDirectory() {
    static const std::string directory = [] {
        const std::string dir = MakeTempDir("keys");
        std::string error;
        // A throw here leaves the static uninitialised, so the next call tries again in a newly
        // requested folder.
        if (!Quorvane::Crypto::GenerateKeyMaterial(dir, 1024, &error))
            throw std::runtime_error("cannot generate test key material: " + error);
        return dir;
    }();
    return directory;
}

const std::string& TestAccountsFile() {
    static const std::string file = [] {
        const std::string path = MakeTempDir("accounts") + "/accounts.json";
        std::ofstream out(path);
        out << R"({"users": [{"userName": ")" << kTestUser << R"(", "password": ")" << kTestPassword
            << R"(", "userId": "u-1001", "email": "alice@example.com", "firstName": "Alice", "lastName": "Liddell"}]})";
        // `out` is closed on leaving the lambda, so the file is complete before a caller gets its
        // path.
        return path;
    }();
    return file;
}

std::string HostProgram() {
    return std::string(QVSSO_BINARY_DIR) + "/bin/qvsso-server";
}

std::string ClientProgram() {
    return std::string(QVSSO_BINARY_DIR) + "/bin/qvsso";
}

HostServer::~HostServer() {
    Stop();
}

bool HostServer::Start(const std::string& keyDirectory) {
    child = std::make_unique<ChildProcess>();
    const std::string directory = MakeTempDir("host");
    logFile = directory + "/host.log";
    if (!child->Start(HostProgram(),
                      {"--key-dir", keyDirectory, "--accounts", TestAccountsFile(), "--log-file", logFile},
                      directory, true))
        return false;
    return WaitUntilReady();
}

bool HostServer::StartAccount(const std::string& account, const std::string& accountsFile) {
    child = std::make_unique<ChildProcess>();
    const std::string directory = MakeTempDir("host-" + account);
    const char* state = std::getenv("XDG_STATE_HOME");
    // No --log-file is passed here, so this path has to match the one the host picks itself; only
    // Log() reads it.
    logFile = std::string(state != nullptr ? state : "") + "/qvsso/" + account + "/qvsso-server.log";
    if (!child->Start(HostProgram(), {"--account", account, "--accounts", accountsFile}, directory, true))
        return false;
    return WaitUntilReady();
}

bool HostServer::WaitUntilReady() {
    const std::string line = child->WaitForLine("ready ", std::chrono::seconds(30));
    if (line.empty())
        return false;
    return std::sscanf(line.c_str(), "ready request=127.0.0.1:%d event=127.0.0.1:%d", &requestPort,
                       &eventPort) == 2;
}

std::string HostServer::Log() const {
    if (!child)
        return std::string();
    std::ifstream in(logFile);
    return child->Output() + "\nlog file " + logFile + ":\n" +
           std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int HostServer::Stop() {
    // After an earlier Stop() or Kill() has reaped the child, no signal is sent, since its pid may
    // by then belong to another process.
    if (!child || !child->Running())
        return child ? child->Wait(std::chrono::seconds(0)) : -1;
    child->Signal(SIGTERM);
    return child->Wait(std::chrono::seconds(20));
}

void HostServer::Kill() {
    if (child && child->Running()) {
        child->Signal(SIGKILL);
        child->Wait(std::chrono::seconds(10));
    }
}

}  // namespace QvTest
