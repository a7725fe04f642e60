// The inter-process lock of the registry: exclusion between threads and processes, a holder
// that dies, a holder that is stuck, and a lock that cannot be taken at all.
#include "RegistryTestSupport.h"

#include "TestEnvironment.h"
#include "ipc/registry/IpcServerInfoSharedMemory.h"
#include "ipc/registry/SharedMemoryDescriptor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace RegistryTest;
using Quorvane::Log::kLevelError;
using Quorvane::StdUtil::SharedMemoryDescriptor;

namespace {

// These three lines are compared literally with what the lock prints to stdout. The text says 10
// secs even where a test sets a shorter limit.
constexpr const char* kBreakLine =
    "Failed to lock inter-process mutex QvSSOIpcServers-v2.lock in 10 secs. Removing the mutex to unlock "
    "it.\n";
constexpr const char* kRemovedLine = "Removed inter-process mutex. Trying to lock again.\n";
constexpr const char* kLockedAgainLine = "Locked inter-process mutex successfully\n";

// A child process that takes the registry lock, reports it through a pipe and then waits to
// be killed.
class LockHolder {
public:
    // The read blocks until the child has reported, so once the constructor returns, the lock is
    // either held by the child or known to have failed.
    LockHolder() {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        pid = ForkChild([&] {
            ::close(fds[0]);
            // Lives in the child's endless loop, so neither Unlock nor the destructor runs there:
            // the lock ends with the process.
            SharedMemoryDescriptor descriptor(kRegistryName, SharedMemoryDescriptor::kRegistrySize, nullptr);
            const char c = descriptor.Lock() ? 'L' : 'F';
            (void)!::write(fds[1], &c, 1);
            for (;;)
                ::pause();
            return 0;
        });
        ::close(fds[1]);
        char c = 0;
        // If the child dies before writing, read returns 0, because the parent has closed its own
        // write end, and locked stays false instead of the test hanging.
        locked = pid > 0 && ::read(fds[0], &c, 1) == 1 && c == 'L';
        ::close(fds[0]);
    }
    // Ends the child also when a failed ASSERT leaves the test early.
    ~LockHolder() { Kill(); }
    void Kill() {
        // Makes a second call harmless, such as the destructor after an explicit Kill. It also
        // keeps -1 away from ::kill, which would signal every process it is allowed to.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            // SIGKILL takes effect some time after the call. Waiting here means the process is
            // gone, and its files closed, when Kill returns.
            WaitChild(pid);
            pid = -1;
        }
    }
    bool locked = false;

private:
    pid_t pid = -1;
};

class RegistryLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        UseFreshCommonFolder("lock");
        // New for each test, so the checks on logged messages see nothing from an earlier one.
        logger = std::make_shared<RecordingLogger>();
    }
    std::shared_ptr<RecordingLogger> logger;
};

TEST_F(RegistryLockTest, LockOfAKilledHolderIsFreeAtOnce) {
    LockHolder holder;
    ASSERT_TRUE(holder.locked);
    holder.Kill();

    IpcServerInfoSharedMemory registry(kRegistryName, logger);
    // The lock reports on stdout and not through the logger, so the tests capture that. Each
    // capture must be fetched again before the next one starts.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(registry.WriteServerInfo("Srv", "HostApp", 1, int64_t{1}));
    const std::string out = testing::internal::GetCapturedStdout();
    // Finding no such line shows that the lock was simply taken and did not have to be broken.
    EXPECT_EQ(out.find("Failed to lock"), std::string::npos) << out;
}

TEST_F(RegistryLockTest, StuckHolderIsBrokenAfterTheTimeLimit) {
    // Stays alive until the end of the test, so the lock is never released by its owner and can
    // only be replaced.
    LockHolder holder;
    ASSERT_TRUE(holder.locked);

    IpcServerInfoSharedMemory registry(kRegistryName, logger);
    // Shortens the wait that comes before the lock is broken, which keeps the test quick.
    registry.SetLockTimeLimit(std::chrono::milliseconds(200));
    testing::internal::CaptureStdout();
    EXPECT_TRUE(registry.WriteServerInfo("Srv", "HostApp", 1, int64_t{1})) << logger->All();
    const std::string out = testing::internal::GetCapturedStdout();
    // Every visit of the region (dump, update, dump) meets the stuck holder's lock once; the first
    // replaces the lock file, so the later ones take the fresh lock at once.
    EXPECT_EQ(out, std::string(kBreakLine) + kRemovedLine + kLockedAgainLine);

    // Reading back shows that the write made after breaking the lock really reached the region.
    std::vector<Info> servers;
    ASSERT_TRUE(registry.ReadServers(servers));
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(FieldText(servers[0].serverName, 128), "Srv");
}

TEST_F(RegistryLockTest, UnusableLockFailsTheOperationAndLeavesTheRegionAlone) {
    // A directory in place of the lock file can be neither locked nor removed.
    const std::string lockPath = SharedDir() + "/QvSSOIpcServers-v2.lock";
    ASSERT_EQ(::mkdir(lockPath.c_str(), 0700), 0);
    // The entry inside keeps the directory from being removed, since a directory that is not empty
    // cannot be deleted by a plain remove.
    ASSERT_EQ(::mkdir((lockPath + "/content").c_str(), 0700), 0);

    IpcServerInfoSharedMemory registry(kRegistryName, logger);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(registry.WriteServerInfo("Srv", "HostApp", 1, int64_t{1}));
    const std::string out = testing::internal::GetCapturedStdout();
    // No time was waited: the line says what is wrong with the file.
    EXPECT_NE(out.find("Failed to lock inter-process mutex QvSSOIpcServers-v2.lock: Cannot open or create "
                       "QvSSOIpcServers-v2.lock: Is a directory. Removing the mutex to unlock it.\n"
                       "Failed to remove inter-process mutex\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("in 10 secs"), std::string::npos) << out;
    EXPECT_TRUE(logger->Contains(kLevelError,
                                 "Failed to open or create named_mutex QvSSOIpcServers-v2.lock. Error: "))
        << logger->All();
    EXPECT_TRUE(
        logger->Contains(kLevelError, "Failed to write server info to shared memory QvSSOIpcServers-v2."));
    // The region's file is named like the lock without ".lock". It must not exist, as creating it
    // without the lock could collide with another process.
    struct stat st {};
    EXPECT_NE(::stat((SharedDir() + "/QvSSOIpcServers-v2").c_str(), &st), 0)
        << "region created without the lock";

    std::vector<Info> servers;
    // Reading and deleting need the lock as well, so they have to report failure and not an empty
    // registry.
    EXPECT_FALSE(registry.ReadServers(servers));
    EXPECT_FALSE(registry.DeleteServerInfo("Srv", "HostApp"));
}

TEST_F(RegistryLockTest, CommonFolderThatIsNoFolderFailsWithoutBreakingALock) {
    const std::string notAFolder = QvTest::MakeTempDir("common") + "/file";
    // Creates an empty plain file; the folder path then exists but cannot be opened as a folder.
    ASSERT_EQ(::close(::open(notAFolder.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
    // Replaces the folder chosen in SetUp, and has to happen before the registry is used.
    QvTest::SetEnv("QVSSO_COMMON_APPDATA", notAFolder);

    IpcServerInfoSharedMemory registry(kRegistryName, logger);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(registry.WriteServerInfo("Srv", "HostApp", 1, int64_t{1}));
    std::vector<Info> servers;
    EXPECT_FALSE(registry.ReadServers(servers));
    const std::string out = testing::internal::GetCapturedStdout();
    // No lock was waited for, so there is none to break.
    EXPECT_EQ("", out);
    EXPECT_TRUE(logger->Contains(kLevelError, "Cannot open the common folder " + notAFolder))
        << logger->All();
    EXPECT_FALSE(logger->Contains(kLevelError, "Failed to remove inter-process mutex")) << logger->All();
}

TEST_F(RegistryLockTest, ThreadsOfOneProcessExcludeEachOther) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 25;
    // Counts the threads between Lock and Unlock; with working exclusion it is never above 1.
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            // One descriptor per thread, as every server operation makes its own.
            SharedMemoryDescriptor descriptor(kRegistryName, SharedMemoryDescriptor::kRegistrySize, nullptr);
            for (int i = 0; i < kRounds; ++i) {
                if (!descriptor.Lock()) {
                    // Without the lock the thread must neither touch the counter nor call Unlock,
                    // so it goes on to the next round.
                    ++failures;
                    continue;
                }
                // fetch_add returns the count before the addition, so anything but 0 means that
                // another thread is inside as well.
                if (inside.fetch_add(1) != 0)
                    overlap = true;
                // Widens the time inside the lock, so that missing exclusion would very likely
                // show within the 4 * 25 rounds.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                // Has to come before Unlock, otherwise the next owner could still find the count
                // at 1 and report an overlap that never was.
                inside.fetch_sub(1);
                descriptor.Unlock();
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_FALSE(overlap);
    EXPECT_EQ(failures, 0);
}

TEST_F(RegistryLockTest, ConcurrentUpdatesFromThreadsAndProcessesLoseNothing) {
    constexpr int kChildren = 3;
    constexpr int kThreads = 3;
    constexpr int kServersEach = 3;
    constexpr int kRounds = 8;
    // Each writer registers its servers and refreshes them; the last refresh sets kRounds.
    auto runWriter = [](const std::string& prefix, std::shared_ptr<Quorvane::Log::ILogger> log) {
        int failed = 0;
        for (int round = 1; round <= kRounds; ++round) {
            for (int s = 0; s < kServersEach; ++s) {
                // A new object for each write, so each one opens the region and takes the lock
                // afresh, competing with all the other writers.
                IpcServerInfoSharedMemory registry(kRegistryName, log);
                if (!registry.WriteServerInfo(prefix + std::to_string(s), "HostApp", 1000 + s,
                                              int64_t{round}))
                    ++failed;
            }
        }
        return failed;
    };

    // The children stay alive until the registry was checked, or their records would rightly go
    // as records of dead processes.
    int done[2], release[2];
    ASSERT_EQ(::pipe(done), 0);
    ASSERT_EQ(::pipe(release), 0);
    std::vector<pid_t> children;
    // The children are forked before the threads start. A fork copies only the calling thread, so
    // a lock held by another thread at that moment would stay taken in the child.
    for (int c = 0; c < kChildren; ++c) {
        children.push_back(ForkChild([&, c] {
            ::close(done[0]);
            ::close(release[1]);
            // The children log nowhere, as a logger in their memory could not be read by the
            // parent; this byte is their whole report.
            const char result = runWriter("child" + std::to_string(c) + "-", nullptr) == 0 ? 'D' : 'F';
            (void)!::write(done[1], &result, 1);
            // Blocks until the last write end of release is closed. Each child therefore closes
            // its inherited copy first, or the children would keep one another waiting.
            char c2 = 0;
            (void)!::read(release[0], &c2, 1);
            return 0;
        }));
    }
    ::close(done[1]);
    ::close(release[0]);
    std::atomic<int> threadFailures{0};
    std::vector<std::thread> threads;
    // t is captured by value because the loop goes on changing it while the threads run; it also
    // keeps the names of their servers apart.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(
            [&, t] { threadFailures += runWriter("thread" + std::to_string(t) + "-", logger); });
    for (auto& t : threads)
        t.join();
    // The bytes arrive in any order, so a failure tells that a child failed but not which one.
    for (int c = 0; c < kChildren; ++c) {
        char result = 0;
        EXPECT_EQ(::read(done[0], &result, 1), 1);
        EXPECT_EQ(result, 'D');
    }
    ::close(done[0]);
    EXPECT_EQ(threadFailures, 0) << logger->All();

    IpcServerInfoSharedMemory registry(kRegistryName, logger);
    std::vector<Info> servers;
    // Kept in a variable and asserted later, so that the children are released and waited for even
    // when reading fails.
    const bool read = registry.ReadServers(servers);
    ::close(release[1]);
    for (pid_t child : children)
        EXPECT_EQ(WaitChild(child), 0);
    ASSERT_TRUE(read);
    // Six writers with three servers each make 18 records. More would mean that a refresh added a
    // record instead of updating the one it belongs to.
    ASSERT_EQ(servers.size(), static_cast<size_t>((kChildren + kThreads) * kServersEach));
    std::set<std::string> names;
    for (const auto& info : servers) {
        names.insert(FieldText(info.serverName, 128));
        // The last round writes 8, so a smaller number means that a refresh was lost to another
        // writer's update.
        EXPECT_EQ(info.lastRequestTime, kRounds) << FieldText(info.serverName, 128);
    }
    // Equal sizes mean that no name occurs twice, so the right count cannot come from a duplicate
    // hiding a lost record.
    EXPECT_EQ(names.size(), servers.size());
    EXPECT_FALSE(logger->Contains(kLevelError, "")) << logger->All();
}

}  // namespace
