/*
 * Sends one HTTP request to the loopback address over a non-blocking socket and reads the answer
 * until the server closes. HttpRequest runs the steps in order: ParseUrl, Connect, SendAll,
 * ReceiveAll, ParseAnswer. One deadline, fixed before connecting, is shared by the network steps,
 * so time spent in one is lost to the next. Failures are reported as text in the response's error
 * field with status 0. The URL helpers at the end build form bodies and read query parameters.
 */
#include "LoopbackHttp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace QvTest {
namespace {

using Clock = std::chrono::steady_clock;
// Limits the raw answer, headers included. It is checked after each append, so the buffer can pass
// it by up to one read before the request fails.
constexpr size_t kMaxAnswerBytes = 8 * 1024 * 1024;

// Clamped at zero because poll treats a negative timeout as waiting forever; with zero, an expired
// deadline still gets one immediate check.
int RemainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

struct Target {
    int port = 0;
    std::string hostHeader;
    std::string path;
};

bool ParseUrl(const std::string& url, Target& target, std::string& error) {
    const std::string scheme = "http://";
    if (url.compare(0, scheme.size(), scheme) != 0) {
        error = "only http:// URLs";
        return false;
    }
    const size_t hostStart = scheme.size();
    const size_t pathStart = url.find_first_of("/?", hostStart);
    const std::string authority = url.substr(hostStart, pathStart == std::string::npos ? std::string::npos
                                                                                        : pathStart - hostStart);
    const size_t colon = authority.rfind(':');
    // Without a colon the position is npos, and substr then takes the whole authority as the host.
    const std::string host = authority.substr(0, colon);
    if (host != "127.0.0.1" && host != "localhost") {
        error = "only 127.0.0.1 may be called";
        return false;
    }
    char* end = nullptr;
    const long port = colon == std::string::npos ? 80 : std::strtol(authority.c_str() + colon + 1, &end, 10);
    // The end pointer stays null when the default port 80 is used. Otherwise it must have reached
    // the end of the text, so 80a is refused, and an empty port parses as 0 and is refused too.
    if (port <= 0 || port > 65535 || (end && *end != '\0')) {
        error = "bad port in URL";
        return false;
    }
    target.port = static_cast<int>(port);
    target.hostHeader = authority;
    target.path = pathStart == std::string::npos ? "/" : url.substr(pathStart);
    if (target.path[0] == '?')
        target.path = "/" + target.path;
    return true;
}

// Connects to 127.0.0.1:port within the deadline; -1 with `error` set otherwise.
int Connect(int port, Clock::time_point deadline, std::string& error) {
    // Non-blocking mode makes connect return at once, leaving the waiting to poll and its
    // deadline. Close-on-exec keeps programs started by the tests from inheriting the socket.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        error = std::string("connect: ") + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int ready;
    // A signal can interrupt poll, so it is repeated with the time that is left then, not with the
    // full timeout.
    while ((ready = ::poll(&p, 1, RemainingMs(deadline))) < 0 && errno == EINTR) {
    }
    int socketError = 0;
    socklen_t length = sizeof socketError;
    // A socket also becomes writable when its connection attempt fails, so SO_ERROR has to be read
    // to tell success from a refusal.
    if (ready <= 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &socketError, &length) != 0 || socketError != 0) {
        error = ready <= 0 ? "connect: timed out" : std::string("connect: ") + std::strerror(socketError);
        ::close(fd);
        return -1;
    }
    return fd;
}

// Writes all of the data, continuing after partial sends. It polls only when the socket buffer is
// full, so the deadline is checked just at those points.
bool SendAll(int fd, const std::string& data, Clock::time_point deadline, std::string& error) {
    size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
        // could end the test process.
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, RemainingMs(deadline)) > 0)
                continue;
            error = "send: timed out";
            return false;
        }
        error = std::string("send: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// Reads until the peer closes, which is what marks the end of the answer; Content-Length is not
// consulted. It relies on the request asking for the connection to be closed, or it would wait
// until the deadline.
bool ReceiveAll(int fd, std::string& data, Clock::time_point deadline, std::string& error) {
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            data.append(buffer, static_cast<size_t>(n));
            if (data.size() > kMaxAnswerBytes) {
                error = "answer too large";
                return false;
            }
            continue;
        }
        if (n == 0)
            return true;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, RemainingMs(deadline)) > 0)
                continue;
            error = "timed out waiting for the answer";
            return false;
        }
        error = std::string("recv: ") + std::strerror(errno);
        return false;
    }
}

std::string Lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Joins the chunks of a chunked body. With 4, CRLF, Wiki, CRLF, 0, CRLF the first size line ends
// at 1, data starts at 3, and the next size line is at 3 + 4 + 2 = 9, where size 0 ends the loop.
// Parsing stops at the first non-hex character, so chunk extensions are ignored, as are trailers
// after the last chunk.
bool DecodeChunked(const std::string& body, std::string& decoded) {
    size_t at = 0;
    for (;;) {
        const size_t lineEnd = body.find("\r\n", at);
        if (lineEnd == std::string::npos)
            return false;
        const unsigned long size = std::strtoul(body.substr(at, lineEnd - at).c_str(), nullptr, 16);
        at = lineEnd + 2;
        if (size == 0)
            return true;
        if (at + size > body.size())
            return false;
        decoded.append(body, at, size);
        at += size + 2;
    }
}

// Splits a complete answer into status, headers and body. Header names are lowered so lookups need
// one spelling, and a repeated header keeps its last value. False leaves the response partly
// filled, which HttpRequest handles by replacing it.
bool ParseAnswer(const std::string& raw, HttpResponse& response) {
    const size_t headerEnd = raw.find("\r\n\r\n");
    if (raw.compare(0, 5, "HTTP/") != 0 || headerEnd == std::string::npos)
        return false;
    const size_t space = raw.find(' ');
    response.status = std::atoi(raw.c_str() + space + 1);
    // With no header lines, the first CRLF is also where the header end was found, so this start
    // lies beyond it and the loop is skipped.
    size_t lineStart = raw.find("\r\n") + 2;
    while (lineStart < headerEnd) {
        const size_t lineEnd = raw.find("\r\n", lineStart);
        const std::string line = raw.substr(lineStart, lineEnd - lineStart);
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
            const size_t valueStart = line.find_first_not_of(' ', colon + 1);
            response.headers[Lower(line.substr(0, colon))] =
                valueStart == std::string::npos ? std::string() : line.substr(valueStart);
        }
        lineStart = lineEnd + 2;
    }
    response.body = raw.substr(headerEnd + 4);
    if (Lower(response.headers["transfer-encoding"]) == "chunked") {
        std::string decoded;
        if (!DecodeChunked(response.body, decoded))
            return false;
        response.body = decoded;
    }
    // The lookup above inserts an empty entry when the header was absent, and a decoded body is no
    // longer chunked, so the entry is removed in both cases.
    response.headers.erase("transfer-encoding");
    return response.status >= 100 && response.status <= 599;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decodes plus signs and percent escapes: a%2Fb+c becomes a/b c, as 2 * 16 + 15 is 47, the slash.
// An incomplete or non-hex escape is kept as it stands.
std::string UrlDecode(const std::string& text) {
    std::string decoded;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            decoded += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
            decoded += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

}  // namespace

HttpResponse HttpRequest(const std::string& method, const std::string& url, const std::string& body,
                         const HttpFields& headers, int timeoutMs) {
    HttpResponse response;
    Target target;
    if (!ParseUrl(url, target, response.error))
        return response;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const int fd = Connect(target.port, deadline, response.error);
    if (fd < 0)
        return response;

    std::string request = method + " " + target.path + " HTTP/1.0\r\nHost: " + target.hostHeader +
                          "\r\nConnection: close\r\nAccept: */*\r\n";
    for (const auto& [name, value] : headers)
        request += name + ": " + value + "\r\n";
    // POST and PUT state a length even for an empty body, so the server knows that nothing
    // follows.
    if (!body.empty() || method == "POST" || method == "PUT")
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;

    std::string raw;
    // ParseAnswer runs only after the whole answer arrived; a failed send or receive keeps its own
    // error text.
    if (SendAll(fd, request, deadline, response.error) && ReceiveAll(fd, raw, deadline, response.error) &&
        !ParseAnswer(raw, response)) {
        response = HttpResponse();
        response.error = "malformed answer";
    }
    ::close(fd);
    if (!response.error.empty())
        response.status = 0;
    return response;
}

HttpResponse HttpGet(const std::string& url, const HttpFields& headers, int timeoutMs) {
    return HttpRequest("GET", url, std::string(), headers, timeoutMs);
}

HttpResponse HttpPostForm(const std::string& url, const HttpFields& fields, const HttpFields& headers,
                          int timeoutMs) {
    HttpFields all = headers;
    all.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    return HttpRequest("POST", url, FormBody(fields), all, timeoutMs);
}

std::string UrlEncode(const std::string& value) {
    static const char* kHex = "0123456789ABCDEF";
    std::string encoded;
    // Unsigned bytes are needed here: isalnum is undefined for negative values, and the shift
    // below must give an index from 0 to 15.
    for (unsigned char c : value) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += kHex[c >> 4];
            encoded += kHex[c & 15];
        }
    }
    return encoded;
}

std::string FormBody(const HttpFields& fields) {
    std::string body;
    for (const auto& [name, value] : fields) {
        if (!body.empty())
            body += '&';
        body += UrlEncode(name) + "=" + UrlEncode(value);
    }
    return body;
}

// Returns the first match, comparing decoded names and leaving out any fragment. In
// /cb?a=1&code=x%20y#z, code gives x y. A parameter without an equals sign gives the same empty
// result as an absent one.
std::string QueryParameter(const std::string& url, const std::string& name) {
    const size_t query = url.find('?');
    if (query == std::string::npos)
        return std::string();
    const size_t end = url.find('#', query);
    const std::string text = url.substr(query + 1, end == std::string::npos ? std::string::npos : end - query - 1);
    size_t at = 0;
    while (at <= text.size()) {
        size_t next = text.find('&', at);
        if (next == std::string::npos)
            next = text.size();
        const std::string pair = text.substr(at, next - at);
        const size_t eq = pair.find('=');
        if (UrlDecode(pair.substr(0, eq)) == name)
            return eq == std::string::npos ? std::string() : UrlDecode(pair.substr(eq + 1));
        at = next + 1;
    }
    return std::string();
}

}  // namespace QvTest
