// Liveness of processes by id and executable name, from /proc.
#include "RegistryTestSupport.h"

#include "ipc/registry/ProcessCheck.h"
#include "text/TextHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cwctype>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Quorvane::Ipc;
using RegistryTest::ForkChild;

namespace {

// An empty executable asks about the id alone. The exit code is checked on each call, so it has to
// be reported as unknown for live and dead processes alike.
bool Alive(uint64_t pid, const std::string& executable = std::string()) {
    uint32_t exitCode = 0;
    const bool alive = IsProcessAlive(pid, Quorvane::Text::Utf8ToWide(executable), exitCode);
    EXPECT_EQ(exitCode, kExitCodeUnknown);
    return alive;
}

// Without a slash rfind returns npos, and npos + 1 wraps to 0, so the whole text is returned.
std::string FileName(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

TEST(ProcessCheckTest, ExecutablePathIsNormalised) {
    // Backslashes turn into slashes, runs of slashes shrink to one and a trailing slash is
    // removed, except where it is the whole path.
    const std::pair<std::string, std::string> cases[] = {
        {"/usr//bin///tool", "/usr/bin/tool"},
        {"C:\\Program Files\\Host\\Host.exe", "C:/Program Files/Host/Host.exe"},
        {"\\\\server\\share\\x", "/server/share/x"},
        {"/", "/"},
        {"//", "/"},
        {"/opt/host/", "/opt/host"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NormalizeExecutablePath(c.first), c.second) << c.first;

    const std::string self = CurrentExecutablePath();
    ASSERT_FALSE(self.empty());
    EXPECT_EQ(self[0], '/');
    // Tied to the name of the test binary; renaming that target means changing this text.
    EXPECT_EQ(FileName(self), "registry_test");
}

TEST(ProcessCheckTest, RunningProcessesAndTheirExecutable) {
    const std::string self = CurrentExecutablePath();
    std::string upper = FileName(self);
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    EXPECT_TRUE(Alive(::getpid()));
    EXPECT_TRUE(Alive(::getpid(), self));
    EXPECT_TRUE(Alive(::getpid(), "C:\\elsewhere\\" + upper));  // only the file name counts, in any case
    EXPECT_FALSE(Alive(::getpid(), "/usr/bin/some-other-program"));
    EXPECT_TRUE(Alive(1));  // exists, even when it belongs to another user
    // Ids wider than pid_t must not be narrowed: 1 << 40 would become 0 in 32 bits, and the next
    // value would become -1.
    EXPECT_FALSE(Alive(uint64_t{1} << 40));
    EXPECT_FALSE(Alive(static_cast<uint64_t>(-1)));
    EXPECT_FALSE(Alive(0));
    EXPECT_FALSE(Alive(0, "/nowhere/no-such-image-name-here"));
}

TEST(ProcessCheckTest, EndedChildIsDeadBeforeAndAfterItIsReaped) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The child reports through the pipe once it runs and then sleeps until it is killed, so the
    // parent never tests a process that has not started yet.
    const pid_t child = ForkChild([&] {
        ::close(ready[0]);
        const char c = 'x';
        (void)!::write(ready[1], &c, 1);
        ::pause();
        return 0;
    });
    ASSERT_GT(child, 0);
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);

    EXPECT_TRUE(Alive(static_cast<uint64_t>(child)));
    // The id 0 looks for another running process of this executable: the child.
    EXPECT_TRUE(Alive(0, CurrentExecutablePath()));

    ASSERT_EQ(::kill(child, SIGKILL), 0);
    siginfo_t info{};
    // WNOWAIT waits for the end of the child but leaves it unreaped, so its id still exists as a
    // zombie. The later waitpid removes it, and the same question is asked again.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(Alive(static_cast<uint64_t>(child)));  // a zombie has ended
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    EXPECT_FALSE(Alive(static_cast<uint64_t>(child)));
}

}  // namespace

namespace {

TEST(ProcessCheckTest, ProcessOfAnotherUserCountsAsAliveWhateverItsImage) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to become another user";
    // Taken before the fork, since getpid in the child would return the child's own id.
    const pid_t parent = ::getpid();
    const pid_t child = ForkChild([parent] {
        // The group has to change first: after setuid the process is no longer root and setgid
        // would fail. Exit status 2 means the change of user failed, 1 a wrong answer about the
        // parent.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            return 2;
        uint32_t exitCode = 0;
        // The name deliberately does not match. For a process of another user that must not lead
        // to the answer that it is dead.
        const bool alive = IsProcessAlive(static_cast<uint64_t>(parent), L"/usr/bin/not-its-name", exitCode);
        return alive && exitCode == kExitCodeUnknown ? 0 : 1;
    });
    ASSERT_GT(child, 0);
    EXPECT_EQ(RegistryTest::WaitChild(child), 0);
}

}  // namespace
