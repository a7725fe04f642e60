#include "TestEnvironment.h"

#include <boost/filesystem.hpp>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace QvTest {
namespace {

class ProcessEnvironment {
public:
    ProcessEnvironment() {
        // Key directories and files that group or others can write are refused; what the tests
        // create must not be, whatever the umask of the developer's shell (Debian gives 002).
        ::umask(S_IWGRP | S_IWOTH);
        std::string base = "/tmp";
        if (const char* t = std::getenv("TMPDIR"); t && *t)
            base = t;
        std::string pattern = base + "/qvsso-test-XXXXXX";
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("cannot create the test folder");
        root = pattern;
        const std::string common = root + "/common";
        const std::string keys = root + "/keys";
        const std::string home = root + "/home";
        const std::string runtime = root + "/runtime";
        for (const auto& d : {common, keys, home, runtime})
            boost::filesystem::create_directories(d);
        // Private, as a session's runtime folder is, so the servers put their sockets in it.
        ::chmod(runtime.c_str(), 0700);
        ::setenv("QVSSO_COMMON_APPDATA", common.c_str(), 1);
        ::setenv("QVSSO_KEY_DIR", keys.c_str(), 1);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (home + "/.local/state").c_str(), 1);
        // The servers the tests start offer themselves on the session bus: never on the user's
        // own. Only the private bus of scripts/with-keyring (QVSSO_TEST_KEYRING=1) stays; tests
        // that want a bus start their own.
        const char* keyring = std::getenv("QVSSO_TEST_KEYRING");
        if (keyring == nullptr || std::string(keyring) != "1") {
            for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DBUS_STARTER_ADDRESS", "DBUS_STARTER_BUS_TYPE"})
                ::unsetenv(name);
        }
        owner = ::getpid();
    }
    ~ProcessEnvironment() {
        // A forked child that exits normally must not remove its parent's folder.
        if (::getpid() != owner || std::getenv("QVSSO_KEEP_TEST_DIR"))
            return;
        boost::system::error_code ec;
        boost::filesystem::remove_all(root, ec);
    }
    std::string root;
    pid_t owner = 0;
};

ProcessEnvironment& Env() {
    static ProcessEnvironment env;
    return env;
}

// Set the environment up before any test's static state reads it.
const bool kInitialised = (Env(), true);

}  // namespace

const std::string& TestRoot() { return Env().root; }

std::string MakeTempDir(const std::string& hint) {
    static std::atomic<int> counter{0};
    const std::string dir = TestRoot() + "/" + hint + "-" + std::to_string(++counter);
    boost::filesystem::create_directories(dir);
    return dir;
}

void SetEnv(const std::string& name, const std::string& value) {
    if (value.empty())
        ::unsetenv(name.c_str());
    else
        ::setenv(name.c_str(), value.c_str(), 1);
}

std::string TestDataDir() {
    if (const char* d = std::getenv("QVSSO_TESTDATA_DIR"); d && *d)
        return d;
    return QVSSO_TESTDATA_DIR;
}

}  // namespace QvTest
