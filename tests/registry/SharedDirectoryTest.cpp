// Where the shared directory is, how it is protected and what it clears after a reboot.
#include "RegistryTestSupport.h"

#include "TestEnvironment.h"
#include "ipc/registry/SharedDirectory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

using namespace Quorvane::Ipc;
using RegistryTest::UseFreshCommonFolder;

namespace {

// Uses lstat, so a symbolic link reports itself and not its target. The mask 07777 keeps the
// sticky bit with the permission bits, which lets callers compare with 01777. If lstat fails, the
// expectation is recorded and the zeroed struct makes the result 0.
mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Because lstat does not follow links, a link whose target is gone still counts as existing. Any
// lstat error reads as false.
bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

void Touch(const std::string& path) {
    std::ofstream(path) << "x";
}

// Rebuilds the path by hand and creates nothing, so a test must have called GetSharedDirectory
// first if it needs the directory to be there.
std::string UserDir(const std::string& common) {
    return common + "/Quorvane/QvSSO/" + UserComponent();
}

TEST(SharedDirectoryTest, PartsOfThePath) {
    // Each byte becomes two upper-case hex digits: 'b' is 62 and 'o' is 6F, so "bob" gives 626F62.
    // The result holds no character that is special in a path.
    EXPECT_EQ(UserComponentOf("bob"), "626F62");
    // The conversion works on bytes, not characters: the o-umlaut is the two bytes C3 B6 and so
    // takes four digits.
    EXPECT_EQ(UserComponentOf("j\xC3\xB6rg"), "6AC3B67267");
    EXPECT_EQ(UserComponentOf(""), "");

    // Hyphens and the newline are dropped and the letters upper-cased, which leaves 32 hex digits
    // as a directory name.
    EXPECT_EQ(BootStampFrom("bbe86ed5-3b0c-4176-a1f6-b9ff74bd2ef7\n"), "BBE86ED53B0C4176A1F6B9FF74BD2EF7");
    EXPECT_EQ(BootStampFrom(""), "default");
    // A text that is no boot id must not bring slashes or ".." into the path; it gives the same
    // stamp as an empty text.
    EXPECT_EQ(BootStampFrom("../../etc"), "default");
    // The stamp names a directory, so two calls that disagreed would split the registry within one
    // process.
    EXPECT_EQ(BootStamp(), BootStamp());
    EXPECT_FALSE(BootStamp().empty());

    const std::string common = UseFreshCommonFolder("path");
    std::string path, error;
    ASSERT_TRUE(GetSharedDirectory(path, error)) << error;
    EXPECT_EQ(path, common + "/Quorvane/QvSSO/" + UserComponent() + "/interprocess/" + BootStamp());
    EXPECT_EQ(GetSharedDirectory(), path);
    std::string object;
    ASSERT_TRUE(GetSharedObjectPath("QvSSOIpcServers-v2", object, error));
    EXPECT_EQ(object, path + "/QvSSOIpcServers-v2");
}

// The common folder follows the user, not the session: a server started from a desktop and a
// product started from cron or ssh (no XDG_RUNTIME_DIR) must find the same registry.
TEST(SharedDirectoryTest, CommonFolderFollowsTheUserNotTheSession) {
    // The pointer from getenv may become invalid once the environment changes, so the value is
    // copied before SetEnv is called.
    const char* savedCommon = std::getenv("QVSSO_COMMON_APPDATA");
    const std::string common = savedCommon ? savedCommon : "";

    QvTest::SetEnv("QVSSO_COMMON_APPDATA", "/some/common");
    EXPECT_EQ(CommonFolder(), "/some/common");
    EXPECT_EQ(UserRuntimeFolder(), "/run/user/" + std::to_string(::geteuid()));

    // Without QVSSO_COMMON_APPDATA: the user's runtime folder if nobody else may enter it.
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas below cannot capture and get the folder path as
        // their argument. It prepares the candidate folder, or leaves it missing.
        void (*make)(const std::string& folder);
        // True when the candidate itself must be returned, false when the fallback under /tmp must
        // be.
        bool chosen;
    };
    // Each refused case differs from the accepted one in a single respect. 0710 adds just the
    // group's execute bit and 0704 just the others' read bit; the file has mode 0600, so its type
    // alone rules it out.
    const Case cases[] = {
        {"private folder of the user", [](const std::string& f) { ASSERT_EQ(::mkdir(f.c_str(), 0700), 0); },
         true},
        {"group may enter", [](const std::string& f) { ASSERT_EQ(::mkdir(f.c_str(), 0710), 0); }, false},
        {"others may read", [](const std::string& f) { ASSERT_EQ(::mkdir(f.c_str(), 0704), 0); }, false},
        {"missing", [](const std::string&) {}, false},
        {"a file",
         [](const std::string& f) {
             Touch(f);
             ASSERT_EQ(::chmod(f.c_str(), 0600), 0);
         },
         false},
        {"owned by another user",
         [](const std::string& f) {
             ASSERT_EQ(::mkdir(f.c_str(), 0700), 0);
             ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
         },
         false},
    };
    // With the umask at 0, mkdir gives exactly the modes in the table. Under 077, for instance,
    // 0710 would turn into 0700 and the folder would rightly be chosen.
    const ::mode_t umaskValue = ::umask(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Giving a folder to another user takes root. The case is found by its name, so this text
        // and the one in the table must change together.
        if (std::string(c.name) == "owned by another user" && ::geteuid() != 0) {
            std::cout << "skipped without root: " << c.name << std::endl;
            continue;
        }
        // The last component does not exist yet: mkdir in the table needs that, and so does the
        // "missing" case.
        const std::string folder = QvTest::MakeTempDir("runtime") + "/1000";
        c.make(folder);
        EXPECT_EQ(CommonFolderFrom("", folder), c.chosen ? folder : "/tmp/" + TempFallbackName());
        // A folder that is given wins, even over a usable runtime folder.
        EXPECT_EQ(CommonFolderFrom("/given", folder), "/given");
    }
    ::umask(umaskValue);

    // A relative folder would give every working directory its own registry.
    QvTest::SetEnv("QVSSO_COMMON_APPDATA", "relative/folder");
    std::string path, error;
    EXPECT_FALSE(GetSharedDirectory(path, error));
    EXPECT_NE(error.find("not an absolute path"), std::string::npos) << error;
    // The overload without an error text reports failure as an empty path.
    EXPECT_EQ(GetSharedDirectory(), "");

    // None of the checks above leaves the test early, so the folder is put back for the tests that
    // follow even when one of them fails.
    QvTest::SetEnv("QVSSO_COMMON_APPDATA", common);
}

TEST(SharedDirectoryTest, ModesOfTheCreatedDirectories) {
    struct Case {
        const char* name;
        mode_t commonMode;
        // Expected on the two levels that users share, Quorvane and QvSSO; the levels below are
        // 0700 in both cases.
        mode_t sharedMode;
    };
    // Fixes the outcome of plain directory creation: 0777 without 022 is the 0755 of the private
    // case. The 01777 of the other case must come out in spite of this umask, under which mkdir
    // alone would give 01755.
    const ::mode_t umaskValue = ::umask(022);
    for (const Case& c :
         {Case{"world-writable common folder", 01777, 01777}, Case{"private common folder", 0700, 0755}}) {
        SCOPED_TRACE(c.name);
        const std::string common = UseFreshCommonFolder("modes");
        // chmod ignores the umask, so the common folder gets precisely this mode before anything
        // is created in it.
        ASSERT_EQ(::chmod(common.c_str(), c.commonMode), 0);
        ASSERT_FALSE(GetSharedDirectory().empty());
        EXPECT_EQ(ModeOf(common + "/Quorvane"), c.sharedMode);
        EXPECT_EQ(ModeOf(common + "/Quorvane/QvSSO"), c.sharedMode);
        EXPECT_EQ(ModeOf(UserDir(common)), 0700u);
        EXPECT_EQ(ModeOf(UserDir(common) + "/interprocess"), 0700u);
        EXPECT_EQ(ModeOf(UserDir(common) + "/interprocess/" + BootStamp()), 0700u);
    }
    ::umask(umaskValue);
}

// The first call creates the directory of the current boot, leftovers are then planted beside it,
// and the second call has to clear them. Each call therefore purges, not just the one that creates
// the directory.
TEST(SharedDirectoryTest, EarlierBootsAreClearedWithoutFollowingLinks) {
    const std::string common = UseFreshCommonFolder("purge");
    const std::string current = GetSharedDirectory();
    ASSERT_FALSE(current.empty());
    const std::string root = UserDir(common) + "/interprocess";
    Touch(current + "/QvSSOIpcServers-v2");
    ASSERT_EQ(::mkdir((root + "/OLDBOOT").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((root + "/OLDBOOT/sub").c_str(), 0700), 0);
    Touch(root + "/OLDBOOT/QvSSOIpcServers-v2");
    Touch(root + "/OLDBOOT/sub/file");
    Touch(root + "/stray-file");
    // Names that start with a dot are left alone, unlike the other stray file.
    Touch(root + "/.hidden");
    // A link to a folder outside: the link goes, the folder and its file stay.
    const std::string outside = QvTest::MakeTempDir("outside");
    Touch(outside + "/keep");
    ASSERT_EQ(::symlink(outside.c_str(), (root + "/link").c_str()), 0);
    // A link two folders down inside the old boot: the recursive removal must not follow links at
    // depth either.
    ASSERT_EQ(::mkdir((root + "/OLDBOOT/sub/inner").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (root + "/OLDBOOT/sub/inner/link").c_str()), 0);

    ASSERT_EQ(GetSharedDirectory(), current);
    EXPECT_FALSE(Exists(root + "/OLDBOOT"));
    EXPECT_FALSE(Exists(root + "/stray-file"));
    EXPECT_FALSE(Exists(root + "/link"));
    EXPECT_TRUE(Exists(root + "/.hidden"));
    EXPECT_TRUE(Exists(current + "/QvSSOIpcServers-v2"));
    EXPECT_TRUE(Exists(outside + "/keep"));
}

TEST(SharedDirectoryTest, UserDirectoryMustBePrivateToTheUser) {
    struct Case {
        const char* name;
        // Damages a user directory that was already created properly, so the next open must notice
        // the change.
        void (*spoil)(const std::string& userDir);
        const char* expectedError;
        bool needsRoot;
    };
    // The write bit of the group (020 in 0770) or of the others (002 in 0707) is enough for a
    // refusal.
    const Case cases[] = {
        {"group-writable", [](const std::string& d) { ASSERT_EQ(::chmod(d.c_str(), 0770), 0); },
         "is writable by other users", false},
        {"world-writable", [](const std::string& d) { ASSERT_EQ(::chmod(d.c_str(), 0707), 0); },
         "is writable by other users", false},
        {"symbolic link to a private folder",
         [](const std::string& d) {
             // The target belongs to the user and has mode 0700, so being a link is the one reason
             // left to refuse it. The real directory is renamed into the target, which works
             // within one file system only.
             const std::string target = QvTest::MakeTempDir("target");
             ASSERT_EQ(::chmod(target.c_str(), 0700), 0);
             ASSERT_EQ(::rename(d.c_str(), (target + "/moved").c_str()), 0);
             ASSERT_EQ(::symlink(target.c_str(), d.c_str()), 0);
         },
         "is not a directory", false},
        {"owned by another user",
         [](const std::string& d) { ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0); },
         "is owned by user id 65534", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) {
            std::cout << "skipped without root: " << c.name << std::endl;
            continue;
        }
        const std::string common = UseFreshCommonFolder("private");
        // Proves that the tree is accepted before the damage, so the failure below comes from the
        // damage.
        ASSERT_FALSE(GetSharedDirectory().empty());
        c.spoil(UserDir(common));
        std::string path, error;
        EXPECT_FALSE(GetSharedDirectory(path, error));
        EXPECT_NE(error.find(c.expectedError), std::string::npos) << error;
        EXPECT_NE(error.find(UserDir(common)), std::string::npos) << error;
    }
}

// Without QVSSO_COMMON_APPDATA and a private /run/user/<uid>, the registry lives in a per-user
// folder of the temp folder, and every level is the user's own: another user who makes the
// folder (or a level) first, or turns it into a link, cannot hide the server or stand in for it.
TEST(SharedDirectoryTest, TempFolderFallbackIsTheUsersOwnAtEveryLevel) {
    // With no common folder given and this path missing, the temp folder is the remaining choice.
    // All three places are passed as arguments, so the environment stays untouched.
    const std::string noRuntime = "/nonexistent/run/user";
    const ::mode_t umaskValue = ::umask(022);
    {
        SCOPED_TRACE("created");
        const std::string temp = QvTest::MakeTempDir("fallback");
        // Gives the folder the usual mode of /tmp: writable by everyone, with the sticky bit.
        ASSERT_EQ(::chmod(temp.c_str(), 01777), 0);
        std::string path, error;
        // Success returns an open descriptor that the caller must close; failure returns a
        // negative value.
        const int fd = OpenSharedDirectoryFrom("", noRuntime, temp, path, error);
        ASSERT_GE(fd, 0) << error;
        ::close(fd);
        const std::string own = temp + "/" + TempFallbackName();
        EXPECT_EQ(path, own + "/Quorvane/QvSSO/" + UserComponent() + "/interprocess/" + BootStamp());
        // The temp folder is 01777, yet these levels are 0700. Under a given common folder with
        // that mode, the same two lower levels would be 01777.
        for (const std::string& level : {own, own + "/Quorvane", own + "/Quorvane/QvSSO"})
            EXPECT_EQ(ModeOf(level), 0700u) << level;
        // Opened again (every open checks again): the same folder.
        std::string again;
        const int second = OpenSharedDirectoryFrom("", noRuntime, temp, again, error);
        ASSERT_GE(second, 0) << error;
        ::close(second);
        EXPECT_EQ(again, path);
    }
    struct Case {
        const char* name;
        // Gets the path of the fallback folder before it exists and plants something there ahead
        // of the first open.
        void (*spoil)(const std::string& own);
        const char* expectedError;
        bool needsRoot;
    };
    const Case cases[] = {
        {"open to others", [](const std::string& d) { ASSERT_EQ(::mkdir(d.c_str(), 0755), 0); },
         "is open to other users", false},
        {"a symbolic link to a private folder",
         [](const std::string& d) {
             const std::string target = QvTest::MakeTempDir("target");
             ASSERT_EQ(::chmod(target.c_str(), 0700), 0);
             ASSERT_EQ(::symlink(target.c_str(), d.c_str()), 0);
         },
         "is not a directory", false},
        {"made first by another user",
         [](const std::string& d) {
             ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
             ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
         },
         "is owned by user id 65534", true},
        {"a level below made first by another user",
         [](const std::string& d) {
             // The top folder is correct here and just the level below has another owner, so
             // checking the top alone would miss it.
             ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
             ASSERT_EQ(::mkdir((d + "/Quorvane").c_str(), 01777), 0);
             ASSERT_EQ(::chown((d + "/Quorvane").c_str(), 65534, 65534), 0);
         },
         "is owned by user id 65534", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) {
            std::cout << "skipped without root: " << c.name << std::endl;
            continue;
        }
        const std::string temp = QvTest::MakeTempDir("fallback");
        ASSERT_EQ(::chmod(temp.c_str(), 01777), 0);
        c.spoil(temp + "/" + TempFallbackName());
        std::string path, error;
        EXPECT_LT(OpenSharedDirectoryFrom("", noRuntime, temp, path, error), 0);
        EXPECT_NE(error.find(c.expectedError), std::string::npos) << error;
        // This also holds for the lower level, whose path begins with the fallback folder.
        EXPECT_NE(error.find(temp + "/" + TempFallbackName()), std::string::npos) << error;
    }
    ::umask(umaskValue);
}

}  // namespace
