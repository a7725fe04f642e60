// The stand-in's login state file when its writes fail or were interrupted: a sign-out on a full
// disk does not bring the sign-in back after a restart, and temporary files that a power cut
// left behind are removed at start.
#include "SimTestFixture.h"
#include "TestEnvironment.h"

#include "webservices/WebServicesManagerEx.h"
#include "webservices/WebServicesPrivate.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

using namespace Quorvane::WebServices;
using QvWsTest::SimTest;

namespace {

// A small tmpfs of its own, unmounted at the end; needs root (CI runs as root).
class SmallFileSystem {
public:
    explicit SmallFileSystem(const std::string& path) : path(path) {
        mounted = ::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=256k,mode=0700") == 0;
        if (!mounted)
            reason = std::strerror(errno);
    }
    ~SmallFileSystem() {
        if (mounted)
            ::umount2(path.c_str(), MNT_DETACH);
    }
    bool Mounted() const { return mounted; }
    const std::string& Reason() const { return reason; }

    // Writes a filler file until the file system has no block left.
    void Fill() const {
        std::FILE* filler = std::fopen((path + "/filler").c_str(), "wb");
        if (!filler)
            return;
        static const char block[4096] = {};
        while (std::fwrite(block, 1, sizeof block, filler) == sizeof block && std::fflush(filler) == 0) {
        }
        std::fclose(filler);
    }

private:
    std::string path;
    bool mounted = false;
    std::string reason;
};

}  // namespace

using StandInStateFileTest = SimTest;

TEST_F(StandInStateFileTest, SignOutOnAFullDiskIsNotUndoneByARestart) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a small file system needs root";
    const std::string mountPoint = QvTest::MakeTempDir("full-disk");
    SmallFileSystem disk(mountPoint);
    if (!disk.Mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.Reason();

    const std::string accounts = QvWsTest::WriteAccountsFile(mountPoint);
    WebServicesSimulator::Reset();
    ASSERT_TRUE(WebServicesSimulator::Initialize(accounts));
    ASSERT_TRUE(WebServicesPrivate::AddClient(kClient, 1, QStringLiteral("/bin/p"), QStringLiteral("P")));
    ASSERT_TRUE(WebServicesSimulator::SignIn(L"alice", L"correct horse"));
    ASSERT_TRUE(std::filesystem::exists(WebServicesSimulator::GetStateFile()));

    disk.Fill();
    ASSERT_TRUE(WebServicesSimulator::SignOut());
    EXPECT_FALSE(WebServicesManagerEx::GetInstanceEx()->IsLoggedIn(kClient));

    // A restart over the same files restores nobody.
    WebServicesSimulator::Reset();
    ASSERT_TRUE(WebServicesSimulator::Initialize(accounts));
    ASSERT_TRUE(WebServicesPrivate::AddClient(kClient, 1, QStringLiteral("/bin/p"), QStringLiteral("P")));
    EXPECT_FALSE(WebServicesPrivate::RestoreLogin(kClient, false));
    EXPECT_FALSE(WebServicesManagerEx::GetInstanceEx()->IsLoggedIn(kClient));
    WebServicesSimulator::Reset();
}

TEST_F(StandInStateFileTest, TemporaryFilesOfAnInterruptedWriteAreRemovedAtStart) {
    const std::string stateFile = WebServicesSimulator::GetStateFile();
    const std::string stale = stateFile + ".tmp.Ab12Cd";
    const std::string fresh = stateFile + ".tmp.Ef34Gh";  // a write of another process, now
    const std::string unrelated = stateFile + ".tmp.keep-me";
    for (const std::string& path : {stale, fresh, unrelated})
        std::ofstream(path) << "{";
    const timeval anHourAgo[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimes(stale.c_str(), anHourAgo), 0);
    ASSERT_EQ(::utimes(unrelated.c_str(), anHourAgo), 0);

    WebServicesSimulator::Reset();
    ASSERT_TRUE(WebServicesSimulator::Initialize(accountsFile));
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_TRUE(std::filesystem::exists(fresh));
    EXPECT_TRUE(std::filesystem::exists(unrelated));
}
