#include "webservices/oidc/RedirectListener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace Quorvane {
namespace Oidc {

namespace {

constexpr size_t kMaxConnections = 32;
// Used twice: as the kernel's queue length in listen() and as the most connections Wait accepts in
// one round.
constexpr int kBacklog = 64;
// Counted from the accept, not from the last byte, so sending a little at a time does not extend
// it.
constexpr int64_t kIdleConnectionMs = 10000;
constexpr int64_t kFinalAnswerMs = 2000;

using Clock = std::chrono::steady_clock;

// The steady clock keeps the time limits unaffected by changes to the system's wall clock.
int64_t MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Holds the descriptor as a plain number: destroying or erasing a Connection does not close it, so
// CloseFd must come first.
struct Connection {
    int fd = -1;
    std::string in;
    Clock::time_point accepted;
};

// Sends what the socket takes at once; small answers go out whole.
void SendNow(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        // On a non-blocking socket a full send buffer also ends up here, so one slow reader cannot
        // stall the other connections.
        if (n <= 0)
            return;
        sent += static_cast<size_t>(n);
    }
}

// Sends the whole answer, waiting up to kFinalAnswerMs for the socket to take it.
void SendAll(int fd, const std::string& data) {
    const Clock::time_point start = Clock::now();
    size_t sent = 0;
    while (sent < data.size() && MsSince(start) < kFinalAnswerMs) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        // A full buffer or an interrupted call is worth another try; other errors mean the
        // connection is of no more use.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return;
        pollfd p = {fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
    }
}

// Resetting the caller's variable to -1 makes a second close harmless; otherwise it could hit an
// unrelated descriptor that was given the same number.
void CloseFd(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Closes after an answer without resetting the connection: unread request bytes would make
// the kernel send a reset, which can destroy the answer before the browser reads it.
void CloseAfterAnswer(int& fd) {
    if (fd < 0)
        return;
    ::shutdown(fd, SHUT_WR);
    char buffer[4096];
    // Discards only what has already arrived, and stops after about 64 KiB, so a peer that keeps
    // sending cannot hold the caller here.
    for (size_t drained = 0; drained < 64 * 1024;) {
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n <= 0)
            break;
        drained += static_cast<size_t>(n);
    }
    CloseFd(fd);
}

}  // namespace

RedirectListener::RedirectListener() : idleLimitMs(kIdleConnectionMs), admission(::geteuid()) {
    // Both ends are non-blocking: Cancel must not hang on a full pipe, and Wait's drain loop must
    // end once the pipe is empty. A failure is kept as -1 and reported by Start.
    if (::pipe2(wakeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        wakeFds[0] = -1;
        wakeFds[1] = -1;
    }
}

RedirectListener::~RedirectListener() {
    // Cancel writes to the pipe, so it has to come before the pipe's ends are closed.
    Cancel();
    CloseAll();
    CloseFd(wakeFds[0]);
    CloseFd(wakeFds[1]);
}

// Each failure after the socket is created closes it again and leaves listenFd at -1, so a failed
// Start may be repeated. The port and target are stored only on success.
bool RedirectListener::Start(const RedirectTarget& redirect, std::string& error) {
    if (listenFd >= 0 || done) {
        error = "the redirect listener was started already";
        return false;
    }
    if (wakeFds[0] < 0) {
        error = std::string("cannot create the redirect listener's wake-up pipe: ") + std::strerror(errno);
        return false;
    }
    listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd < 0) {
        error = std::string("cannot create the redirect listener's socket: ") + std::strerror(errno);
        return false;
    }
    if (redirect.port < 0 || redirect.port > 65535) {
        error = "the redirect port " + std::to_string(redirect.port) + " is not a port";
        CloseFd(listenFd);
        return false;
    }
    // A pinned port is taken again while connections of the last sign-in linger in TIME_WAIT;
    // a socket that listens there still makes the bind fail.
    const int on = 1;
    if (redirect.port != 0)
        ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(redirect.port));
    socklen_t length = sizeof(address);
    if (::bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        // Saved at once, because building the message may change errno.
        const int bindError = errno;
        error = bindError == EADDRINUSE && redirect.port != 0
                    ? "the redirect port " + std::to_string(redirect.port) + " is in use by another program"
                    : std::string("cannot listen on 127.0.0.1 for the sign-in redirect: ") +
                          std::strerror(bindError);
        CloseFd(listenFd);
        return false;
    }
    // After bind, getsockname fills in the real port; with a requested port of 0 this is the only
    // way to learn which one the system picked.
    if (::listen(listenFd, kBacklog) != 0 ||
        ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        error = std::string("cannot listen on 127.0.0.1 for the sign-in redirect: ") + std::strerror(errno);
        CloseFd(listenFd);
        return false;
    }
    port = ntohs(address.sin_port);
    target = redirect;
    return true;
}

std::string RedirectListener::RedirectUri() const {
    return port == 0 ? std::string() : target.UriFor(port);
}

void RedirectListener::Cancel() {
    // The flag is set before the byte is written, so a Wait woken by the pipe finds it set. It is
    // never cleared: a Cancel before Wait still ends that Wait.
    cancelled = true;
    if (wakeFds[1] >= 0) {
        const char byte = 'x';
        // A full pipe already wakes the waiter.
        ssize_t ignored = ::write(wakeFds[1], &byte, 1);
        (void)ignored;
    }
}

void RedirectListener::Stop() {
    CloseAll();
}

void RedirectListener::CloseAll() {
    // Accepted connections are local to Wait and closed there, so the listening socket is the only
    // one to close here.
    CloseFd(listenFd);
}

RedirectResult RedirectListener::Wait(const std::string& expectedState, int64_t timeoutMs) {
    RedirectExpectations expected;
    expected.state = expectedState;
    expected.path = target.path;
    return Wait(expected, timeoutMs);
}

RedirectResult RedirectListener::Wait(const RedirectExpectations& expected, int64_t timeoutMs) {
    if (done)
        return result;
    RedirectResult r;
    // These early failures do not set done, so nothing is stored and a later Start and Wait can
    // still succeed.
    if (listenFd < 0 || expected.state.empty()) {
        r.outcome = RedirectResult::Outcome::kFailed;
        r.message = listenFd < 0 ? "the redirect listener is not listening" : "the sign-in has no state";
        return r;
    }
    const Clock::time_point start = Clock::now();
    std::vector<Connection> connections;  // oldest first
    // Takes over the descriptor of the connection that brought the result, which is answered only
    // after the loop.
    int resultFd = -1;
    std::string resultAnswer;

    bool finished = false;
    while (!finished) {
        if (cancelled) {
            r.outcome = RedirectResult::Outcome::kCancelled;
            r.message = "the sign-in was cancelled";
            break;
        }
        const int64_t elapsed = MsSince(start);
        if (elapsed >= timeoutMs) {
            r.outcome = RedirectResult::Outcome::kTimeout;
            r.message =
                "no sign-in answer came from the browser within " + std::to_string(timeoutMs / 1000) + " s";
            break;
        }
        // Drop connections that have not completed a request in time.
        for (Connection& c : connections) {
            // With the default limit and the poll below capped at 1 s, a silent connection is
            // dropped roughly 10 to 11 s after its accept.
            if (MsSince(c.accepted) >= idleLimitMs)
                CloseFd(c.fd);
        }
        connections.erase(std::remove_if(connections.begin(), connections.end(),
                                         [](const Connection& c) { return c.fd < 0; }),
                          connections.end());

        // Rebuilt each round in the order of connections: entry i belongs to connections[i - 2].
        // Nothing may be added to or erased from connections until the read loop below is done.
        std::vector<pollfd> fds;
        fds.push_back({wakeFds[0], POLLIN, 0});
        fds.push_back({listenFd, POLLIN, 0});
        const size_t firstConnection = fds.size();
        for (const Connection& c : connections)
            fds.push_back({c.fd, POLLIN, 0});
        int64_t wait = timeoutMs - elapsed;
        if (!connections.empty() && wait > 1000)
            wait = 1000;  // to notice idle connections
        const int n = ::poll(fds.data(), fds.size(), static_cast<int>(wait));
        if (n < 0 && errno != EINTR) {
            r.outcome = RedirectResult::Outcome::kFailed;
            r.message = std::string("the redirect listener failed: ") + std::strerror(errno);
            break;
        }
        // A timeout or an interrupted poll goes back to the loop head, which checks cancellation,
        // the time limit and idle connections again.
        if (n <= 0)
            continue;
        if (fds[0].revents) {
            char drain[64];
            while (::read(wakeFds[0], drain, sizeof(drain)) > 0) {
            }
            continue;  // the loop head sees the cancellation
        }
        for (size_t i = firstConnection; i < fds.size() && !finished; ++i) {
            if (!fds[i].revents)
                continue;
            Connection& c = connections[i - firstConnection];
            char buffer[2048];
            const ssize_t got = ::recv(c.fd, buffer, sizeof(buffer), 0);
            if (got <= 0) {
                // Zero means the peer closed its side. A read that would block or was interrupted
                // leaves the connection open for the next round.
                if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                    CloseFd(c.fd);
                continue;
            }
            c.in.append(buffer, static_cast<size_t>(got));
            // The whole text so far is judged again after each read, so a request split over
            // several packets needs no parser state.
            RedirectRequestVerdict verdict = JudgeRedirectRequest(c.in, expected);
            if (verdict.kind == RedirectRequestVerdict::Kind::kIncomplete)
                continue;
            if (verdict.kind == RedirectRequestVerdict::Kind::kAnswered) {
                SendNow(c.fd, verdict.answer);
                // Only the descriptor becomes -1 here; the entry stays so that the indexes keep
                // matching fds, and is erased later.
                CloseAfterAnswer(c.fd);
                continue;
            }
            // The result's answer goes out whole after every other socket is closed.
            r = std::move(verdict.result);
            resultAnswer = std::move(verdict.answer);
            resultFd = c.fd;
            // Ownership has moved to resultFd; without this the cleanup after the loop would close
            // the socket before its answer is sent.
            c.fd = -1;
            finished = true;
        }
        if (finished || !fds[1].revents)
            continue;
        // What waits is taken at once, each checked before a byte of it is read; a bounded
        // number per round, so that a flood of connections cannot keep the ones already
        // admitted from being read.
        for (int taken = 0; taken < kBacklog; ++taken) {
            const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0)
                break;
            std::string peer;
            if (!admission.Admit(fd, log, peer)) {
                ::close(fd);
                continue;
            }
            // Entries closed in the read loop must go first: they would count towards the limit,
            // and the front might not be an open connection.
            connections.erase(std::remove_if(connections.begin(), connections.end(),
                                             [](const Connection& c) { return c.fd < 0; }),
                              connections.end());
            if (connections.size() >= kMaxConnections) {
                // The oldest has had the longest to send its request; a newcomer may be the
                // browser's redirect.
                CloseFd(connections.front().fd);
                connections.erase(connections.begin());
            }
            Connection c;
            c.fd = fd;
            c.accepted = Clock::now();
            connections.push_back(std::move(c));
        }
    }
    // Reached on every way out of the loop. The port is released before the last answer, which may
    // take SendAll about 2 s with a slow browser.
    for (Connection& c : connections)
        CloseFd(c.fd);
    CloseFd(listenFd);
    if (resultFd >= 0) {
        SendAll(resultFd, resultAnswer);
        CloseAfterAnswer(resultFd);
    }
    done = true;
    result = r;
    return r;
}

}  // namespace Oidc
}  // namespace Quorvane
