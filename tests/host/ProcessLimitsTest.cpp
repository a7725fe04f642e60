// The host program raises its soft descriptor limit to the hard limit at start, so that a few
// hundred products, not the default soft limit, decide when connections are refused.
#include "HostProcess.h"
#include "TestProduct.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <sstream>
#include <string>

using QvHostTest::HostProcess;

namespace {

// "Max open files" soft and hard values of a running process, from /proc.
bool OpenFileLimits(pid_t pid, std::string& soft, std::string& hard) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(limits, line)) {
        if (line.rfind("Max open files", 0) == 0) {
            std::istringstream fields(line.substr(std::string("Max open files").size()));
            return static_cast<bool>(fields >> soft >> hard);
        }
    }
    return false;
}

}  // namespace

TEST(ProcessLimitsTest, SoftDescriptorLimitIsRaisedToTheHardLimit) {
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    if (original.rlim_max <= 256)
        GTEST_SKIP() << "the hard limit leaves nothing to raise";
    // The host inherits a low soft limit from its parent.
    rlimit lowered = original;
    lowered.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    HostProcess host;
    const bool started = host.Start({"--key-dir", QvTest::ProductKeyDirectory(), "--accounts",
                                     QvTest::WriteAccountsFile(), "--server-name", "QvSSOLimitsTest",
                                     "--event-server-name", "QvSSOLimitsTestEvents"});
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
    ASSERT_TRUE(started);
    ASSERT_FALSE(host.WaitForLine("ready ", std::chrono::seconds(30)).empty()) << host.ErrorOutput();

    std::string soft, hard;
    ASSERT_TRUE(OpenFileLimits(host.Pid(), soft, hard));
    EXPECT_EQ(soft, hard);
    EXPECT_NE(soft, "256");
}
