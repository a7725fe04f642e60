// The loopback redirect listener: the one result it takes (right state and issuer: the code or
// the provider's error), what it answers and waits on (favicon, junk, oversized requests, a
// wrong or missing state or issuer), idle connections beside the redirect, other users'
// connections, a pinned port, its time limit, cancellation from another thread, and that it is
// closed afterwards.
#include "webservices/oidc/RedirectListener.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace Quorvane::Oidc;
using Outcome = RedirectResult::Outcome;

constexpr int64_t kWaitMs = 30000;  // a limit for a hung listener, never reached when it works
const char* const kState = "state-123";
const char* const kProviderIssuer = "https://id.example.test";

// Returns a descriptor that the caller must close, or -1 when nothing accepts on the port. The
// tests also use the -1 as proof that a listener has closed.
int Connect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    // Address and port go into the structure in network byte order, hence the conversions.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends `bytes` and reads the answer until the listener closes the connection.
std::string Exchange(int port, const std::string& bytes) {
    // The send below uses MSG_NOSIGNAL because the listener may already have closed the
    // connection, for instance on an oversized request; without the flag, SIGPIPE could end the
    // whole test program. A failed connection is returned as text, which then fails the caller's
    // status check with a readable message.
    const int fd = Connect(port);
    if (fd < 0)
        return "connect failed";
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    // An answer can arrive in several pieces, so one read is not enough. The loop ends when recv
    // returns 0 because the peer closed, on an error, or when poll sees nothing for kWaitMs;
    // whatever arrived until then is returned.
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(kWaitMs)) <= 0)
            break;
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0)
            break;
        answer.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return answer;
}

// The target goes in unchanged, so callers must percent-encode it themselves. The empty line at
// the end completes the request.
std::string Get(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: test\r\n\r\n";
}

TEST(RedirectListenerTest, Results) {
    struct Case {
        const char* name;
        std::vector<std::string> before;  // requests that must not end the wait, answered with `beforeStatus`
        const char* beforeStatus;
        std::string request;
        Outcome outcome;
        const char* answerStatus;
        const char* answerText;  // must be in the page
    };
    const std::vector<Case> cases = {
        {"right state",
         {},
         "",
         Get("/callback?code=c-1&state=state-123"),
         Outcome::kCode,
         "200",
         "return to the product"},
        {"favicon and stray requests first",
         {Get("/favicon.ico"), Get("/"), Get("/callback"), Get("/callback?foo=bar"),
          Get("/callback?code=&state=state-123"), Get("/callback?error=&code&state=state-123")},
         "HTTP/1.1 4",
         Get("/callback?state=state-123&code=c-1"),
         Outcome::kCode,
         "200",
         "return to the product"},
        {"junk first",
         {"NOT HTTP AT ALL\r\n\r\n", "POST /callback?code=x&state=state-123 HTTP/1.1\r\n\r\n",
          "GET /callback?code=%zz&state=state-123 HTTP/1.1\r\n\r\n",
          "GET /callback?" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n"},
         "HTTP/1.1 4",
         Get("/callback?code=c-1&state=state-123"),
         Outcome::kCode,
         "200",
         "return to the product"},
        {"provider error",
         {},
         "",
         Get("/callback?error=access_denied&error_description=The+user+said+%3Cno%3E&state=state-123"),
         Outcome::kProviderError,
         "200",
         "The user said &lt;no&gt;"},
        {"results of other sign-ins and providers first",
         {Get("/callback?code=c-1&state=other&iss=https%3A%2F%2Fid.example.test"),
          Get("/callback?code=c-1&iss=https%3A%2F%2Fid.example.test"),
          Get("/callback?error=access_denied&state=other&iss=https%3A%2F%2Fid.example.test"),
          Get("/callback?code=c-1&state=state-123&iss=https%3A%2F%2Fevil.example.test"),
          Get("/callback?code=c-1&state=state-123&iss="),
          Get("/callback?error=access_denied&state=state-123&iss=https%3A%2F%2Fid.example.test%2F")},
         "HTTP/1.1 400",
         Get("/callback?code=c-1&state=state-123&iss=https%3A%2F%2Fid.example.test"),
         Outcome::kCode,
         "200",
         "return to the product"},
    };
    RedirectExpectations expected;
    expected.state = kState;
    expected.issuer = kProviderIssuer;
    for (const Case& c : cases) {
        RedirectListener listener;
        std::string error;
        ASSERT_TRUE(listener.Start(error)) << error;
        ASSERT_EQ(listener.RedirectUri(),
                  "http://127.0.0.1:" + std::to_string(listener.Port()) + "/callback");
        auto waiting = std::async(std::launch::async, [&] { return listener.Wait(expected, kWaitMs); });
        for (const std::string& request : c.before) {
            const std::string answer = Exchange(listener.Port(), request);
            EXPECT_EQ(answer.rfind(c.beforeStatus, 0), 0u)
                << c.name << ": " << request.substr(0, 40) << " -> " << answer.substr(0, 40);
        }
        const std::string answer = Exchange(listener.Port(), c.request);
        const RedirectResult result = waiting.get();
        EXPECT_EQ(result.outcome, c.outcome) << c.name << ": " << result.message;
        EXPECT_EQ(answer.rfind(std::string("HTTP/1.1 ") + c.answerStatus, 0), 0u) << c.name << ": " << answer;
        EXPECT_NE(answer.find(c.answerText), std::string::npos) << c.name << ": " << answer;
        EXPECT_EQ(answer.find("<no>"), std::string::npos) << c.name;
        if (c.outcome == Outcome::kCode) {
            EXPECT_EQ(result.code, "c-1") << c.name;
        } else {
            EXPECT_TRUE(result.code.empty()) << c.name;
            EXPECT_EQ(result.message.find("c-1"), std::string::npos) << c.name;
        }
        if (c.outcome == Outcome::kProviderError) {
            EXPECT_EQ(result.error, "access_denied");
            EXPECT_NE(result.message.find("The user said <no>"), std::string::npos) << result.message;
        }
        // One result, then closed: nobody can connect any more, and Wait repeats the result.
        EXPECT_EQ(Connect(listener.Port()), -1) << c.name;
        EXPECT_EQ(listener.Wait(expected, kWaitMs).outcome, c.outcome) << c.name;
    }
}

// A provider that promised to name itself: a response without "iss" is answered and waited on.
TEST(RedirectListenerTest, ProviderThatPromisedItsIssuerMustSendIt) {
    RedirectListener listener;
    std::string error;
    ASSERT_TRUE(listener.Start(error)) << error;
    RedirectExpectations expected;
    expected.state = kState;
    expected.issuer = kProviderIssuer;
    expected.issuerRequired = true;
    auto waiting = std::async(std::launch::async, [&] { return listener.Wait(expected, kWaitMs); });
    for (const char* request : {"/callback?code=c-1&state=state-123", "/callback?error=access_denied&state=state-123"})
        EXPECT_EQ(Exchange(listener.Port(), Get(request)).rfind("HTTP/1.1 400", 0), 0u) << request;
    Exchange(listener.Port(), Get("/callback?error=access_denied&state=state-123&iss=https%3A%2F%2Fid.example.test"));
    const RedirectResult result = waiting.get();
    EXPECT_EQ(result.outcome, Outcome::kProviderError) << result.message;
}

// Idle connections beside the redirect (a browser's speculative ones, or a program that holds
// them open): the idle limit is far beyond the wait's, so the redirect can only complete because
// the idle ones do not hold the listener. 40 is more than the listener keeps at once, so the
// oldest make room.
TEST(RedirectListenerTest, IdleAndPartialConnectionsDoNotHoldTheRedirect) {
    for (int idleCount : {16, 40}) {
        RedirectListener listener;
        listener.SetIdleLimit(20 * kWaitMs);
        std::string error;
        ASSERT_TRUE(listener.Start(error)) << error;
        auto waiting = std::async(std::launch::async, [&] { return listener.Wait(kState, kWaitMs); });
        std::vector<int> idle;
        for (int i = 0; i < idleCount; ++i) {
            idle.push_back(Connect(listener.Port()));
            ASSERT_GE(idle.back(), 0);
        }
        const std::string half = "GET /callback?code=zzz&state=state-123 HTTP/1.1\r\nHost:";
        ::send(idle[0], half.data(), half.size(), MSG_NOSIGNAL);
        ::send(idle.back(), half.data(), half.size(), MSG_NOSIGNAL);
        const std::string answer = Exchange(listener.Port(), Get("/callback?code=c-1&state=state-123"));
        const RedirectResult result = waiting.get();
        EXPECT_EQ(result.outcome, Outcome::kCode) << idleCount;
        EXPECT_EQ(result.code, "c-1") << idleCount;
        EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << idleCount << ": " << answer;
        for (int fd : idle)
            ::close(fd);
    }
}

// A forked child that dropped to another user (nobody) connects to the listener as a program
// of that user would. The body makes system calls only: the test process has other threads.
// Exit status: 0 when each of its requests was closed without an answer, 1 when one was
// answered, 2 when one was left open, 3 when it could not connect, 125 when it could not drop.
int OtherUserDelivers(int port) {
    const pid_t child = ::fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        constexpr uid_t kNobody = 65534;
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
            ::setresuid(kNobody, kNobody, kNobody) != 0)
            ::_exit(125);
        static const char* const kRequests[] = {
            "GET /callback?code=attacker&state=state-123 HTTP/1.1\r\n\r\n",
            "GET /callback?code=attacker&state=wrong HTTP/1.1\r\n\r\n",
            "GET /callback?error=access_denied&state=state-123 HTTP/1.1\r\n\r\n",
        };
        for (const char* request : kRequests) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address = {};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<uint16_t>(port));
            if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
                ::_exit(3);
            ::send(fd, request, std::strlen(request), MSG_NOSIGNAL);
            pollfd p = {fd, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0)
                ::_exit(2);
            char byte;
            if (::recv(fd, &byte, 1, 0) > 0)
                ::_exit(1);
            ::close(fd);
        }
        ::_exit(0);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(RedirectListenerTest, AnotherUserCanNeitherDeliverNorEndTheSignIn) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user (CI runs as root)";
    RedirectListener listener;
    std::mutex linesMutex;
    std::vector<std::pair<int, std::string>> lines;
    listener.SetLog([&](int level, const std::string& text) {
        std::lock_guard<std::mutex> guard(linesMutex);
        lines.emplace_back(level, text);
    });
    std::string error;
    ASSERT_TRUE(listener.Start(error)) << error;
    auto waiting = std::async(std::launch::async, [&] { return listener.Wait(kState, kWaitMs); });
    EXPECT_EQ(OtherUserDelivers(listener.Port()), 0);
    // The waiting goes on: the own user's redirect is the result.
    const std::string answer = Exchange(listener.Port(), Get("/callback?code=c-1&state=state-123"));
    const RedirectResult result = waiting.get();
    EXPECT_EQ(result.outcome, Outcome::kCode);
    EXPECT_EQ(result.code, "c-1");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    // Three refusals, one line: the servers' throttled Warn line.
    std::lock_guard<std::mutex> guard(linesMutex);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, 4);
    EXPECT_NE(lines[0].second.find("Refused connection from 127.0.0.1:"), std::string::npos) << lines[0].second;
    EXPECT_NE(lines[0].second.find("its socket belongs to uid 65534, and only uid 0 may connect"), std::string::npos)
        << lines[0].second;
}

// When the kernel cannot tell who connects, nobody gets in (the own user neither), with the
// servers' Error line.
TEST(RedirectListenerTest, OwnerThatCannotBeToldIsRefused) {
    RedirectListener listener;
    std::vector<std::pair<int, std::string>> lines;
    listener.SetLog([&](int level, const std::string& text) { lines.emplace_back(level, text); });
    listener.SetPeerCredentialSources({false, "/nonexistent"});
    std::string error;
    ASSERT_TRUE(listener.Start(error)) << error;
    // Connected before the wait: the listener sees it once it waits.
    const int fd = Connect(listener.Port());
    ASSERT_GE(fd, 0);
    const std::string request = Get("/callback?code=c-1&state=state-123");
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    auto waiting = std::async(std::launch::async, [&] { return listener.Wait(kState, 1000); });
    pollfd p = {fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, static_cast<int>(kWaitMs)), 1);
    char byte;
    EXPECT_LE(::recv(fd, &byte, 1, 0), 0);  // closed without an answer
    ::close(fd);
    EXPECT_EQ(waiting.get().outcome, Outcome::kTimeout);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, 2);
    EXPECT_NE(lines[0].second.find("the owner of its socket cannot be told"), std::string::npos) << lines[0].second;
}

// A port that is free now, for a pinned redirect URI.
int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// A pinned URI is sent as written and served at its port and path; the port again for the
// next sign-in right after; a port that another program listens on fails at once, by name.
TEST(RedirectListenerTest, PinnedPortAndPath) {
    const int port = FreePort();
    RedirectTarget target;
    std::string error;
    ASSERT_TRUE(ParseRedirectTarget("http://localhost:" + std::to_string(port) + "/oauth2/done", target, error))
        << error;
    for (int round = 0; round < 2; ++round) {
        RedirectListener listener;
        ASSERT_TRUE(listener.Start(target, error)) << error;
        EXPECT_EQ(listener.Port(), port);
        EXPECT_EQ(listener.RedirectUri(), "http://localhost:" + std::to_string(port) + "/oauth2/done");
        auto waiting = std::async(std::launch::async, [&] { return listener.Wait(kState, kWaitMs); });
        EXPECT_EQ(Exchange(port, Get("/callback?code=c-1&state=state-123")).rfind("HTTP/1.1 404", 0), 0u);
        Exchange(port, Get("/oauth2/done?code=c-1&state=state-123"));
        EXPECT_EQ(waiting.get().outcome, Outcome::kCode) << round;
    }
    // Held by another program, on every address (SO_REUSEADDR: the port's last connections
    // linger in TIME_WAIT, and a listener there still holds the port).
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(holder, 1), 0);
    RedirectListener listener;
    EXPECT_FALSE(listener.Start(target, error));
    EXPECT_EQ(error, "the redirect port " + std::to_string(port) + " is in use by another program");
    ::close(holder);
}

TEST(RedirectListenerTest, TimeLimitAndCancel) {
    {
        RedirectListener listener;
        std::string error;
        ASSERT_TRUE(listener.Start(error)) << error;
        // Nobody connects, so the wait can end only by its limit of 100 ms. The check after it
        // shows that a timeout closes the port too.
        const RedirectResult result = listener.Wait(kState, 100);
        EXPECT_EQ(result.outcome, Outcome::kTimeout);
        EXPECT_EQ(Connect(listener.Port()), -1);
    }
    {
        // Cancelled from another thread while waiting.
        RedirectListener listener;
        std::string error;
        ASSERT_TRUE(listener.Start(error)) << error;
        // Fulfilled just before Wait is called, so Cancel runs once the thread is up but may still
        // get in slightly ahead of Wait. Both orders must give kCancelled, which the next block
        // checks for the early one.
        std::promise<void> started;
        auto waiting = std::async(std::launch::async, [&] {
            started.set_value();
            return listener.Wait(kState, kWaitMs);
        });
        started.get_future().wait();
        listener.Cancel();
        EXPECT_EQ(waiting.get().outcome, Outcome::kCancelled);
        EXPECT_EQ(Connect(listener.Port()), -1);
    }
    {
        // Cancelled before anyone waits.
        RedirectListener listener;
        std::string error;
        ASSERT_TRUE(listener.Start(error)) << error;
        // The cancellation has to be remembered, or the Wait below would run for its full limit.
        listener.Cancel();
        EXPECT_EQ(listener.Wait(kState, kWaitMs).outcome, Outcome::kCancelled);
    }
    {
        RedirectListener listener;
        // This early failure must leave the listener usable, since Start succeeds right after it.
        EXPECT_EQ(listener.Wait(kState, 10).outcome, Outcome::kFailed);  // not started
        std::string error;
        ASSERT_TRUE(listener.Start(error)) << error;
        // A listener that is already started refuses a second Start.
        EXPECT_FALSE(listener.Start(error));
        // The listener is running here, so kFailed comes from the empty expected state, which
        // could not tell one sender from another; a plain expiry of the 10 ms would give kTimeout.
        EXPECT_EQ(listener.Wait("", 10).outcome, Outcome::kFailed);
    }
}

}  // namespace
