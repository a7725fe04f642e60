// Products on the server's UNIX socket without the registry: through QVSSO_SOCKET naming a
// relayed socket (socat between two socket paths, as an ssh forward is), a folder of relayed
// sockets (requests and events), and a socket bind-mounted into another mount namespace; and a
// socket served by another user, which the client refuses.
#include "HostServer.h"
#include "TestEnvironment.h"
#include "client/QvSSOClient.h"
#include "ipc/transport/LocalSocketPath.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Quorvane::Client::CallResult;
using Quorvane::Client::ClientOptions;
using Quorvane::Client::SSOClient;
using namespace std::chrono_literals;

bool Exists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

bool HasProgram(const std::string& name) {
    return QvTest::RunProgram("/bin/sh", {"-c", "command -v " + name}).status == 0;
}

// Waits until `path` exists (a relay's listening socket).
bool WaitForPath(const std::string& path) {
    for (int i = 0; i < 500 && !Exists(path); ++i)
        std::this_thread::sleep_for(10ms);
    return Exists(path);
}

// Sets variables for the scope and puts the old values back; an empty registry folder stands
// in for the server's, so only a socket can lead to the server.
class ScopedEnvironment {
public:
    void Set(const std::string& name, const std::string& value) {
        const char* old = std::getenv(name.c_str());
        saved.push_back({name, old != nullptr, old != nullptr ? old : ""});
        QvTest::SetEnv(name, value);
    }
    void HideRegistry() { Set("QVSSO_COMMON_APPDATA", QvTest::MakeTempDir("no-registry")); }
    ~ScopedEnvironment() {
        for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
            if (it->had)
                ::setenv(it->name.c_str(), it->value.c_str(), 1);
            else
                ::unsetenv(it->name.c_str());
        }
    }

private:
    struct Saved {
        std::string name;
        bool had;
        std::string value;
    };
    std::vector<Saved> saved;
};

std::string ServerSocketFolder() {
    std::string folder;
    std::string error;
    EXPECT_TRUE(Quorvane::Ipc::LocalSocketFolder(&folder, &error)) << error;
    return folder;
}

// socat relaying `from` (a new listening socket) to `to`, killed at the end.
class Relay {
public:
    bool Start(const std::string& from, const std::string& to) {
        // Made before the fork: the child of a process with threads may only make system calls.
        const std::string listen = "UNIX-LISTEN:" + from + ",fork,mode=600";
        const std::string connect = "UNIX-CONNECT:" + to;
        pid = ::fork();
        if (pid == 0) {
            ::execlp("socat", "socat", listen.c_str(), connect.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return pid > 0 && WaitForPath(from);
    }
    ~Relay() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }

private:
    pid_t pid = -1;
};

ClientOptions NoKeyOptions() {
    ClientOptions options;
    // No key material at all: on a socket nothing is signed.
    options.keyDirectory = QvTest::MakeTempDir("no-keys");
    options.answerTimeout = 10000ms;
    options.eventRetryDelay = 50ms;
    return options;
}

TEST(LocalSocketClientTest, RelayedSocketsCarryRequestsAndEvents) {
    if (!HasProgram("socat"))
        GTEST_SKIP() << "socat is not installed (scripts/install-deps installs it)";
    QvTest::HostServer host;
    ASSERT_TRUE(host.Start()) << host.Log();
    const std::string served = ServerSocketFolder();
    const std::string requests = served + "/" + Quorvane::Ipc::LocalSocketFileName("QvSSOServer");
    const std::string events = served + "/" + Quorvane::Ipc::LocalSocketFileName("QvSSOEventServer");
    ASSERT_TRUE(Exists(requests) && Exists(events)) << host.Log();

    // A folder of relayed sockets, named as the server names them.
    const std::string relayed = QvTest::MakeTempDir("relayed");
    Relay requestRelay;
    Relay eventRelay;
    ASSERT_TRUE(requestRelay.Start(relayed + "/qvssoserver.sock", requests));
    ASSERT_TRUE(eventRelay.Start(relayed + "/qvssoeventserver.sock", events));

    ScopedEnvironment environment;
    environment.HideRegistry();
    environment.Set("XDG_RUNTIME_DIR", QvTest::MakeTempDir("other-runtime"));
    environment.Set("QVSSO_SOCKET", relayed);
    {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> seen;
        SSOClient client(NoKeyOptions());
        std::string error;
        ASSERT_TRUE(client.StartEvents(
            [&](const Quorvane::Client::Event& event) {
                std::lock_guard<std::mutex> lock(mutex);
                seen.push_back(event.name);
                changed.notify_all();
            },
            {}, &error))
            << error;
        const CallResult ping = client.Call("PingSSOServer");
        ASSERT_TRUE(ping.ok && ping.result) << ping.error << ping.text;
        EXPECT_EQ(ping.body["ServerPid"].asInt64(), host.Pid());
        // A sign-in raises "LoggedIn", which comes back through the relayed event socket.
        Json::Value login(Json::objectValue);
        login["UserName"] = QvTest::kTestUser;
        login["Password"] = QvTest::kTestPassword;
        bool heard = false;
        for (int attempt = 0; attempt < 20 && !heard; ++attempt) {
            const CallResult in = client.Call("Login", login);
            ASSERT_TRUE(in.ok && in.result) << in.error << in.text;
            std::unique_lock<std::mutex> lock(mutex);
            heard = changed.wait_for(lock, 500ms, [&] {
                return std::find(seen.begin(), seen.end(), "LoggedIn") != seen.end();
            });
            lock.unlock();
            if (!heard) {
                ASSERT_TRUE(client.Call("Logout").ok);
            }
        }
        EXPECT_TRUE(heard) << "no LoggedIn event through the relayed socket";
        client.StopEvents();
    }

    // One relayed socket named directly, as `ssh -R` forwards it, for the command-line tool.
    environment.Set("QVSSO_SOCKET", relayed + "/qvssoserver.sock");
    const QvTest::RunResult run =
        QvTest::RunProgram(QvTest::ClientProgram(), {"--key-dir", QvTest::MakeTempDir("no-keys"), "call", "IsLoggedIn"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("\"IsLoggedIn\" : true"), std::string::npos) << run.out;
    // The token comes through in the clear: the far end needs no key material for it either.
    const QvTest::RunResult token =
        QvTest::RunProgram(QvTest::ClientProgram(), {"--key-dir", QvTest::MakeTempDir("no-keys"), "token"});
    EXPECT_EQ(token.status, 0) << token.out << token.err;
    EXPECT_EQ(token.out.rfind("qv", 0), 0u) << token.out;  // the stand-in's token texts start so

    // A named socket that nobody serves is reported, not passed over for the registry.
    environment.Set("QVSSO_SOCKET", relayed + "/nothing-here.sock");
    const QvTest::RunResult missing = QvTest::RunProgram(QvTest::ClientProgram(), {"call", "PingSSOServer"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("nothing-here.sock"), std::string::npos) << missing.err;
}

TEST(LocalSocketClientTest, SocketMountedIntoAnotherMountNamespace) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for a mount namespace";
    if (!HasProgram("unshare") || !HasProgram("mount"))
        GTEST_SKIP() << "unshare or mount is missing";
    QvTest::HostServer host;
    ASSERT_TRUE(host.Start()) << host.Log();
    const std::string served = ServerSocketFolder();
    const std::string target = QvTest::MakeTempDir("container-run");

    ScopedEnvironment environment;
    environment.HideRegistry();
    environment.Set("QVSSO_SOCKET", target + "/qvssoserver.sock");
    // The folder is mounted in the new namespace only; outside it, `target` stays empty.
    const QvTest::RunResult run = QvTest::RunProgram(
        "/usr/bin/unshare",
        {"--mount", "--propagation", "private", "/bin/sh", "-c",
         "mount --bind \"$0\" \"$1\" && exec \"$2\" --key-dir \"$3\" call PingSSOServer --json", served, target,
         QvTest::ClientProgram(), QvTest::MakeTempDir("no-keys")});
    // unshare itself failing (no namespaces for this process, or a root that is no mount point,
    // as in a chroot) says nothing of the client.
    if (run.status != 0 && run.err.rfind("unshare: ", 0) == 0)
        GTEST_SKIP() << "mount namespaces are not available here: " << run.err;
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("\"ServerPid\" : " + std::to_string(host.Pid())), std::string::npos) << run.out;
    EXPECT_FALSE(Exists(target + "/qvssoserver.sock")) << "the mount leaked out of its namespace";
}

TEST(LocalSocketClientTest, RefusesASocketServedByAnotherUser) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to listen as another user";
    const std::string folder = QvTest::MakeTempDir("foreign-socket");
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    const std::string home = std::getenv("HOME");
    ::chmod(home.substr(0, home.rfind('/')).c_str(), 0755);  // the test root, for the child to reach
    const std::string path = folder + "/impostor.sock";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // System calls only: the test process has other threads.
        char byte = 1;
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 8) != 0)
            byte = 0;
        if (::write(ready[1], &byte, 1) != 1)
            ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    ::close(ready[1]);
    char byte = 0;
    const bool listening = ::read(ready[0], &byte, 1) == 1 && byte == 1;
    ::close(ready[0]);

    ScopedEnvironment environment;
    environment.Set("QVSSO_SOCKET", path);
    SSOClient client(NoKeyOptions());
    const CallResult answer = client.Call("PingSSOServer");
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(listening) << "the child could not listen as uid 65534";
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.error.find("uid 65534"), std::string::npos) << answer.error;
}

}  // namespace
