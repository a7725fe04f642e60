// The loopback redirect listener: the one result it takes (right state, provider error, wrong
// state), what it shrugs off (favicon, junk, oversized or idle connections), its time limit,
// cancellation from another thread, and that it is closed afterwards.
#include "webservices/oidc/RedirectListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {

using namespace Quorvane::Oidc;
using Outcome = RedirectResult::Outcome;

constexpr int64_t kWaitMs = 30000;  // a limit for a hung listener, never reached when it works
const char* const kState = "state-123";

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
        // Compared as a prefix, so "HTTP/1.1 4" accepts any 4xx status.
        const char* beforeStatus;
        std::string request;
        Outcome outcome;
        const char* answerStatus;
        const char* answerText;  // must be in the page
    };
    // A request must carry a non-empty code or error to end the wait; "code=" or a bare "code"
    // does not, even with the right state. The junk row adds a POST, the invalid escape %zz and a
    // 9000-character query. In the provider error row "+" decodes to a space and %3C to "<", which
    // the page must show as &lt;. State is judged before the error, so an error with a foreign
    // state is a wrong state, and a missing state counts as wrong.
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
        {"wrong state",
         {},
         "",
         Get("/callback?code=c-1&state=other"),
         Outcome::kWrongState,
         "400",
         "does not belong"},
        {"no state", {}, "", Get("/callback?code=c-1"), Outcome::kWrongState, "400", "does not belong"},
        {"error with a wrong state",
         {},
         "",
         Get("/callback?error=access_denied&state=other"),
         Outcome::kWrongState,
         "400",
         "does not belong"},
    };
    for (const Case& c : cases) {
        // A listener gives one result and then stays closed, so each row needs its own.
        RedirectListener listener;
        std::string error;
        ASSERT_TRUE(listener.Start(error)) << error;
        // Start is given no port, so the port in use is read back from the listener.
        ASSERT_EQ(listener.RedirectUri(),
                  "http://127.0.0.1:" + std::to_string(listener.Port()) + "/callback");
        // Wait blocks, so it runs on a second thread while this one plays the browser. Without
        // std::launch::async the call could be deferred until get(), and the requests below would
        // go unanswered. The future is declared after the listener and so destroyed first; its
        // destructor waits for the thread, which keeps the captured reference valid.
        auto waiting = std::async(std::launch::async, [&] { return listener.Wait(kState, kWaitMs); });
        for (const std::string& request : c.before) {
            const std::string answer = Exchange(listener.Port(), request);
            // rfind with start position 0 can match only at the beginning, which makes this a
            // prefix test.
            EXPECT_EQ(answer.rfind(c.beforeStatus, 0), 0u)
                << c.name << ": " << request.substr(0, 40) << " -> " << answer.substr(0, 40);
        }
        const std::string answer = Exchange(listener.Port(), c.request);
        // Joins the waiting thread, so the listener is no longer in use there when the checks
        // below call it.
        const RedirectResult result = waiting.get();
        EXPECT_EQ(result.outcome, c.outcome) << c.name << ": " << result.message;
        EXPECT_EQ(answer.rfind(std::string("HTTP/1.1 ") + c.answerStatus, 0), 0u) << c.name << ": " << answer;
        EXPECT_NE(answer.find(c.answerText), std::string::npos) << c.name << ": " << answer;
        // Provider text must reach the page escaped, never as markup.
        EXPECT_EQ(answer.find("<no>"), std::string::npos) << c.name;
        if (c.outcome == Outcome::kCode) {
            EXPECT_EQ(result.code, "c-1") << c.name;
        } else {
            EXPECT_TRUE(result.code.empty()) << c.name;
            // The wrong-state requests did carry c-1, and a refused code must not leak through the
            // message.
            EXPECT_EQ(result.message.find("c-1"), std::string::npos) << c.name;
        }
        if (c.outcome == Outcome::kProviderError) {
            EXPECT_EQ(result.error, "access_denied");
            // Unlike the page, the message keeps the decoded text unescaped.
            EXPECT_NE(result.message.find("The user said <no>"), std::string::npos) << result.message;
        }
        // One result, then closed: nobody can connect any more, and Wait repeats the result.
        EXPECT_EQ(Connect(listener.Port()), -1) << c.name;
        // Returns the stored outcome; the port is closed, so no new request could supply one.
        EXPECT_EQ(listener.Wait(kState, kWaitMs).outcome, c.outcome) << c.name;
    }
}

// Both stalled connections are opened before the real redirect and kept open past the result. A
// listener that read one connection to its end before turning to the next would hang on them.
TEST(RedirectListenerTest, IdleAndPartialConnectionsDoNotBlockTheRedirect) {
    RedirectListener listener;
    std::string error;
    ASSERT_TRUE(listener.Start(error)) << error;
    auto waiting = std::async(std::launch::async, [&] { return listener.Wait(kState, kWaitMs); });
    // A browser's speculative connection that sends nothing, and one that stops mid-request.
    const int idle = Connect(listener.Port());
    const int partial = Connect(listener.Port());
    ASSERT_GE(idle, 0);
    ASSERT_GE(partial, 0);
    // The request line is complete and its state is right, but the empty line that ends the
    // headers never comes. Its code zzz must not be taken; getting c-1 below shows that only
    // finished requests count.
    const std::string half = "GET /callback?code=zzz&state=state-123 HTTP/1.1\r\nHost:";
    ::send(partial, half.data(), half.size(), MSG_NOSIGNAL);
    const std::string answer = Exchange(listener.Port(), Get("/callback?code=c-1&state=state-123"));
    const RedirectResult result = waiting.get();
    EXPECT_EQ(result.outcome, Outcome::kCode);
    EXPECT_EQ(result.code, "c-1");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    ::close(idle);
    ::close(partial);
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
