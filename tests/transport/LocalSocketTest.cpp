// The UNIX stream sockets beside the loopback ports: requests and events on them (requests
// answered by the socket's own handler), the folder and socket modes, what the server does with
// whatever already lies at the socket's path, the removal at Stop, and peers of another user
// refused by their kernel credentials.
#include "TransportTestSupport.h"

#include "TestEnvironment.h"
#include "ipc/registry/SharedDirectory.h"
#include "ipc/transport/LocalSocketPath.h"
#include "ipc/transport/TcpEventServer.h"
#include "ipc/transport/TcpServer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

using namespace TransportTest;
using Quorvane::Ipc::MessageHeader;

// Named, so that the helpers do not meet those of the other files of a unity build.
namespace LocalSocketTests {
namespace {

// Reads the entry with lstat, so a link reports itself and not its target. The result keeps the
// file type bits beside the permissions, which is why callers mask with 07777 for the permissions
// or pass it whole to S_ISDIR. A missing path gives 0, and the tests use that to say that nothing
// is there.
mode_t ModeOf(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? status.st_mode : 0;
}

// A socket file nobody listens on, as a server that was killed leaves it.
bool MakeStaleSocket(const std::string& path) {
    // Binding creates the file, and closing the descriptor does not unlink it. What stays behind
    // is a socket that refuses every connect.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and one byte is held back, so the path stays terminated even when
    // it is cut.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return bound;
}

// Sends one frame and waits for the reply on the same connection. A failed send or read becomes a
// text that no test here sends, so a comparison with the echoed payload fails visibly. The flag
// must ask for a result, or there is nothing to read.
std::string Answer(TestClient& client, int32_t flag, const std::string& payload) {
    Frame frame;
    if (!client.SendFrame(flag, payload) || !client.ReadFrame(frame))
        return "<no answer>";
    return frame.payload;
}

class LocalSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Only the parent is made here. The last folder is left for the server to create, which
        // lets the first test check the mode it gets.
        folder = QvTest::MakeTempDir("sockets") + "/qvsso";
        path = folder + "/requests.sock";
    }

    // One log for all servers of a test, so a search or a count covers every server started so
    // far.
    std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
    std::string folder;
    std::string path;
};

TEST_F(LocalSocketTest, ServesRequestsAndEventsOnPrivateSocketsAndRemovesThemAtStop) {
    // Both handlers echo, so the answers alone would look alike. Separate call counts show which
    // way each request went.
    auto tcpHandler = std::make_shared<EchoHandler>();
    auto localHandler = std::make_shared<EchoHandler>();
    Quorvane::Ipc::TcpServer requests(kRegistry, log);
    requests.SetLocalSocket(path, localHandler);
    ASSERT_TRUE(requests.Start("LocalRequests", "testhost", tcpHandler, 2, 0));
    const std::string eventPath = folder + "/events.sock";
    Quorvane::Ipc::TcpEventServer events(kRegistry, log);
    events.SetLocalSocket(eventPath);
    ASSERT_TRUE(events.Start("LocalEvents", "testhost", nullptr));
    ASSERT_TRUE(WaitUntil([&] { return requests.IsReady() && events.IsReady(); })) << log->Dump();
    EXPECT_EQ(requests.LocalSocketPath(), path) << log->Dump();
    EXPECT_EQ(events.LocalSocketPath(), eventPath) << log->Dump();

    EXPECT_TRUE(S_ISDIR(ModeOf(folder)));
    // The mask drops the type bits: a private folder reads as 040700 in full and as 0700 here.
    EXPECT_EQ(ModeOf(folder) & 07777, 0700u);
    for (const std::string& socket : {path, eventPath}) {
        EXPECT_TRUE(S_ISSOCK(ModeOf(socket))) << socket;
        EXPECT_EQ(ModeOf(socket) & 07777, 0600u) << socket;
    }

    // The socket's requests go to its own handler, the port's to the server's.
    TestClient local;
    ASSERT_TRUE(local.ConnectLocal(path));
    EXPECT_EQ(Answer(local, MessageHeader::WaitForResult, "on the socket"), "on the socket");
    TestClient loopback(requests.Port());
    EXPECT_EQ(Answer(loopback, MessageHeader::WaitForResult, "on the port"), "on the port");
    // One call each, although both connections belong to the same server: neither request went to
    // the other handler or to both.
    EXPECT_EQ(localHandler->calls.load(), 1);
    EXPECT_EQ(tcpHandler->calls.load(), 1);

    // An event reaches a poll on the socket as one on the port.
    TestClient poller;
    ASSERT_TRUE(poller.ConnectLocal(eventPath));
    // An event goes to the connections the server has at that moment, so the test waits until this
    // one is registered. The log prefix carries the TCP port even though the client came in over
    // the socket.
    ASSERT_TRUE(log->WaitFor("EventServer:LocalEvents:" + std::to_string(::getpid()) + ":" +
                             std::to_string(events.Port()) + ": Client connected. 1 client(s)"))
        << log->Dump();
    // The poll and the event may reach the server in either order. An event that comes first waits
    // in the connection's queue for the poll.
    ASSERT_TRUE(poller.SendFrame(kPoll, ""));
    const std::string event = "{\"MessageId\":\"LoggedIn\"}";
    ASSERT_TRUE(events.PostEvent(event.data(), event.size()));
    Frame delivered;
    ASSERT_TRUE(poller.ReadFrame(delivered));
    EXPECT_EQ(delivered.payload, event);

    requests.Stop();
    events.Stop();
    // 0 is what ModeOf gives for a missing file, so this asks for the path to be gone and not
    // merely closed.
    EXPECT_EQ(ModeOf(path), 0u) << "the socket stays after Stop";
    EXPECT_EQ(ModeOf(eventPath), 0u) << "the socket stays after Stop";
    EXPECT_TRUE(requests.LocalSocketPath().empty());
}

TEST_F(LocalSocketTest, TakesOverOnlyAStaleSocketOfItsOwnUser) {
    // One row for each thing that may lie at the path before the server starts. The prepare
    // functions capture nothing, so that they fit a plain function pointer, and get the folder and
    // the path as arguments.
    struct Case {
        const char* what;
        bool (*prepare)(const std::string& folder, const std::string& path);
        bool listens;          // the server listens on the socket
        bool leftAsItWas;      // what was there is still there (when the server does not listen)
    };
    const Case cases[] = {
        {"nothing", [](const std::string&, const std::string&) { return true; }, true, false},
        {"a stale socket", [](const std::string&, const std::string& p) { return MakeStaleSocket(p); }, true,
         false},
        {"a regular file",
         [](const std::string&, const std::string& p) { return static_cast<bool>(std::ofstream(p) << "data"); },
         false, true},
        {"a link to a stale socket",
         [](const std::string& f, const std::string& p) {
             // The link's target is itself a stale socket, which the server would take over if it
             // lay at the path directly. The refusal is therefore due to the link.
             return MakeStaleSocket(f + "/elsewhere.sock") && ::symlink((f + "/elsewhere.sock").c_str(), p.c_str()) == 0;
         },
         false, true},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row gets a sibling folder, qvsso1 to qvsso4, so nothing left by one row can affect
        // the next.
        const std::string caseFolder = folder + std::to_string(++round);
        const std::string casePath = caseFolder + "/requests.sock";
        // Made by hand because prepare has to put its file there before the server runs.
        ASSERT_EQ(::mkdir(caseFolder.c_str(), 0700), 0);
        ASSERT_TRUE(c.prepare(caseFolder, casePath));
        // Taken after prepare and before Start. As the type bits are included, a file or link
        // replaced by a socket would show as a different value.
        const mode_t before = ModeOf(casePath);
        auto handler = std::make_shared<EchoHandler>();
        Quorvane::Ipc::TcpServer server(kRegistry, log);
        server.SetLocalSocket(casePath, handler);
        // Start succeeds in the refused rows too: a socket that cannot be used does not keep the
        // server from its port.
        ASSERT_TRUE(server.Start("LocalTakeOver" + std::to_string(round), "testhost", handler, 1, 0));
        ASSERT_TRUE(WaitUntil([&] { return server.IsReady(); }));
        EXPECT_EQ(server.LocalSocketPath().empty(), !c.listens) << log->Dump();
        TestClient client;
        // In the refused rows the connect already fails, as the regular file is no socket and the
        // link leads to one without a listener. The short circuit then skips the request.
        EXPECT_EQ(client.ConnectLocal(casePath) &&
                      Answer(client, MessageHeader::WaitForResult, "x") == "x",
                  c.listens);
        if (c.leftAsItWas) {
            EXPECT_EQ(ModeOf(casePath), before);
        }
        // The port serves either way.
        TestClient loopback(server.Port());
        EXPECT_EQ(Answer(loopback, MessageHeader::WaitForResult, "y"), "y");
        // Stopped explicitly, since the check below must see the path after the server's cleanup.
        server.Stop();
        if (c.leftAsItWas) {
            EXPECT_EQ(ModeOf(casePath), before) << "Stop removed what was not its own";
        }
    }
    EXPECT_TRUE(log->Contains("Not listening on a local socket", kWarn)) << log->Dump();

    // A socket a running server listens on stays that server's.
    auto first = std::make_shared<EchoHandler>();
    // A handler of its own, so that a request ending up at the later server would be counted
    // there.
    auto second = std::make_shared<EchoHandler>();
    Quorvane::Ipc::TcpServer running(kRegistry, log);
    running.SetLocalSocket(path, first);
    ASSERT_TRUE(running.Start("LocalFirst", "testhost", first, 1, 0));
    ASSERT_TRUE(WaitUntil([&] { return running.IsReady(); }));
    {
        // The inner scope ends this server before the client connects, so its cleanup has already
        // run when the first server's socket is tried.
        Quorvane::Ipc::TcpServer later(kRegistry, log);
        later.SetLocalSocket(path, second);
        ASSERT_TRUE(later.Start("LocalSecond", "testhost", second, 1, 0));
        ASSERT_TRUE(WaitUntil([&] { return later.IsReady(); }));
        EXPECT_TRUE(later.LocalSocketPath().empty());
    }
    TestClient client;
    ASSERT_TRUE(client.ConnectLocal(path)) << "the later server's Stop removed the running one's socket";
    EXPECT_EQ(Answer(client, MessageHeader::WaitForResult, "z"), "z");
    // The echo would be the same from either server; the two counts show that the running one
    // answered.
    EXPECT_EQ(first->calls.load(), 1);
    EXPECT_EQ(second->calls.load(), 0);
}

TEST_F(LocalSocketTest, RefusesPeersOfAnotherUser) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a child as another user";
    auto handler = std::make_shared<EchoHandler>();
    Quorvane::Ipc::TcpServer server(kRegistry, log);
    server.SetLocalSocket(path, handler);
    ASSERT_TRUE(server.Start("LocalAdmission", "testhost", handler, 1, 0));
    // Waits for the socket itself and not just for readiness, because the chmod below needs the
    // file to exist.
    ASSERT_TRUE(WaitUntil([&] { return !server.LocalSocketPath().empty(); })) << log->Dump();
    // Opened up on purpose (up to the test's own root folder, the parent of its HOME), so that
    // only the credentials check stands in the other user's way.
    const std::string home = std::getenv("HOME");
    const std::string root = home.substr(0, home.rfind('/'));
    // The loop below changes modes all the way up to root, so the folder must lie under it.
    // Otherwise directories outside the test's own tree would be opened.
    ASSERT_EQ(folder.rfind(root + "/", 0), 0u);
    // Cuts one path component per step and ends once the text is shorter than root. With root /t/r
    // and folder /t/r/a/qvsso it opens /t/r/a/qvsso, /t/r/a and /t/r, then stops at /t.
    for (std::string up = folder; up.size() >= root.size(); up = up.substr(0, up.rfind('/')))
        ASSERT_EQ(::chmod(up.c_str(), 0755), 0) << up;
    // On Linux, connecting to a UNIX socket needs write permission on its file, which 0600 would
    // deny the other user before the server saw the connection.
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);

    // Everything the child needs, held by value behind one pointer, as its function captures
    // nothing. The path has the 108 bytes of a Linux socket address.
    struct Visit {
        char path[108];
        MessageHeader frame;
    } visit{};
    std::strncpy(visit.path, path.c_str(), sizeof(visit.path) - 1);
    visit.frame = Quorvane::Ipc::MakeDefaultHeader();
    // The request asks for an answer, so a server that let the peer in would reply and the child
    // would report 1 instead of 0.
    visit.frame.flag = MessageHeader::WaitForResult;
    // Several visits, so that the count of one below proves the warning is not repeated for each
    // connection.
    for (int i = 0; i < 3; ++i) {
        OtherUserChild child;
        ASSERT_TRUE(child.Start(
            OtherUserChild::kNobody,
            [](const void* argument) {
                const Visit& v = *static_cast<const Visit*>(argument);
                return ConnectLocalAndExpectRefusal(v.path, &v.frame, sizeof(v.frame));
            },
            &visit));
        EXPECT_EQ(child.Wait(), 0) << "0: refused unanswered, 1: answered, 2: left open, 3: no connection";
    }
    EXPECT_EQ(handler->calls.load(), 0);
    // One line for the three, naming the user; the server's own user is still served.
    EXPECT_EQ(log->Count("its socket belongs to uid 65534, and only uid 0 may connect", kWarn), 1) << log->Dump();
    TestClient own;
    ASSERT_TRUE(own.ConnectLocal(path));
    EXPECT_EQ(Answer(own, MessageHeader::WaitForResult, "mine"), "mine");
}

TEST(LocalSocketPathTest, FolderAndNamesFollowTheUserAndTheServerName) {
    std::string folder;
    std::string error;
    const std::string privateRuntime = QvTest::MakeTempDir("runtime-private");
    // Set explicitly, so that the result does not depend on the mode the folder was created with.
    ASSERT_EQ(::chmod(privateRuntime.c_str(), 0700), 0);
    ASSERT_TRUE(Quorvane::Ipc::LocalSocketFolderFrom(privateRuntime, &folder, &error)) << error;
    EXPECT_EQ(folder, privateRuntime + "/qvsso");
    // A runtime folder others may enter, or none: the private shared folder instead.
    const std::string open = QvTest::MakeTempDir("runtime-open");
    ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
    // A folder open to others, an unset one and a relative one. Each call must still succeed: an
    // unsuitable runtime folder leads to the fallback, not to an error.
    for (const std::string& runtime : {open, std::string(), std::string("relative/dir")}) {
        ASSERT_TRUE(Quorvane::Ipc::LocalSocketFolderFrom(runtime, &folder, &error)) << error;
        EXPECT_EQ(folder.rfind(Quorvane::Ipc::CommonFolder(), 0), 0u) << runtime << " gave " << folder;
    }

    // Names are lowercased, so spellings that differ only in case lead to the same socket.
    EXPECT_EQ(Quorvane::Ipc::LocalSocketFileName("QvSSOServer"), "qvssoserver.sock");
    EXPECT_EQ(Quorvane::Ipc::LocalSocketFileName("qvssoserver"), "qvssoserver.sock");
    EXPECT_EQ(Quorvane::Ipc::LocalSocketFileName("Work-Account_2"), "work-account_2.sock");
    // Letters, digits, '-' and '_' stay, while the dot, slash and space become %2E, %2F and %20. A
    // server name therefore cannot step out of the folder.
    EXPECT_EQ(Quorvane::Ipc::LocalSocketFileName("../x y"), "%2E%2E%2Fx%20y.sock");
    std::string path;
    // "/tmp/", 120 letters and ".sock" make 130 bytes, more than the 108 of a socket address. The
    // call fails with a message instead of cutting the path, which could name another socket.
    EXPECT_FALSE(Quorvane::Ipc::LocalSocketPathIn("/tmp", std::string(120, 'a'), &path, &error));
    EXPECT_NE(error.find("longer than a socket address"), std::string::npos) << error;
}

}  // namespace
}  // namespace LocalSocketTests
