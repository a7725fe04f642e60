// The fixture of the host tests: the host program started as a child on its own server names
// with the test's key material and accounts, and its ready line read. Main thread only.
#pragma once

#include "HostProcess.h"
#include "TestProduct.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace QvHostTest {

constexpr const char* kServerName = "QvSSOHostTest";
constexpr const char* kEventServerName = "QvSSOHostTestEvents";
constexpr auto kReadyTimeout = std::chrono::seconds(30);
constexpr auto kStopTimeout = std::chrono::seconds(20);

struct Ports {
    int request = 0;
    int event = 0;
    std::string logFile;  // the ready line's " log=" part; empty without one
};

inline bool ParseReadyLine(const std::string& line, Ports& ports) {
    int consumed = 0;
    if (std::sscanf(line.c_str(), "ready request=127.0.0.1:%d event=127.0.0.1:%d%n", &ports.request,
                    &ports.event, &consumed) != 2)
        return false;
    const std::string rest = line.substr(static_cast<size_t>(consumed));
    ports.logFile.clear();
    if (rest.rfind(" log=", 0) == 0)
        ports.logFile = rest.substr(5);
    return rest.empty() || !ports.logFile.empty();
}

class HostTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { QvTest::ProductKeyDirectory(); }

    std::vector<std::string> Arguments(std::vector<std::string> extra = {}) const {
        std::vector<std::string> arguments = {
            "--key-dir", QvTest::ProductKeyDirectory(), "--accounts",    accounts, "--server-name",
            kServerName, "--event-server-name",         kEventServerName};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return arguments;
    }

    // Starts the host and reads its ready line.
    void StartHost(HostProcess& host, const std::vector<std::string>& arguments, Ports& ports,
                   const std::map<std::string, std::string>& environment = {}) {
        ASSERT_TRUE(host.Start(arguments, environment));
        const std::string line = host.WaitForLine("ready ", kReadyTimeout);
        ASSERT_TRUE(ParseReadyLine(line, ports)) << "stdout:\n"
                                                 << host.Output() << "\nstderr:\n"
                                                 << host.ErrorOutput();
    }

    const std::string accounts = QvTest::WriteAccountsFile();
};

}  // namespace QvHostTest
