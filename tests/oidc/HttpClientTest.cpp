// The libcurl client against a scripted loopback server: what goes on the wire (bearer, form,
// basic authentication), the proxy with its credentials, the time limit, a refused connection,
// an oversized answer, cancellation, the URL rule, and messages without secrets.
#include "webservices/oidc/HttpClient.h"

#include "webservices/oidc/Cancellation.h"

#include "TestEnvironment.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <functional>
#include <thread>

namespace {

using namespace Quorvane::Oidc;

// A listening socket on 127.0.0.1 at a port the system picks.
int ListenOnLoopback(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(a);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(fd, 8);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
    return fd;
}

// The next connection, or -1 after 50 ms without one (so that the caller sees `stop`).
int AcceptSoon(int listenFd) {
    pollfd p = {listenFd, POLLIN, 0};
    return ::poll(&p, 1, 50) > 0 ? ::accept(listenFd, nullptr, nullptr) : -1;
}

// Accepts connections on 127.0.0.1:0 and answers each request (headers and Content-Length
// body read) with what `answer` returns for it; an empty answer holds the connection open
// until the server stops. Requests are kept for the test to read.
class ScriptedServer {
public:
    explicit ScriptedServer(std::function<std::string(const std::string& request)> answer)
        : answer(std::move(answer)) {
        listenFd = ListenOnLoopback(port);
        thread = std::thread([this] { Run(); });
    }
    ~ScriptedServer() {
        stop = true;
        thread.join();
        ::close(listenFd);
    }
    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
    std::vector<std::string> Requests() {
        std::lock_guard<std::mutex> lock(mutex);
        return requests;
    }
    // Waits until `count` requests have come (30 s at most).
    bool WaitForRequests(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(30), [&] { return requests.size() >= count; });
    }
    int port = 0;

private:
    void Run() {
        std::vector<int> held;
        while (!stop) {
            const int fd = AcceptSoon(listenFd);
            if (fd < 0)
                continue;
            // Several requests may come on one connection (proxy authentication).
            for (;;) {
                std::string request;
                if (!ReadRequest(fd, request))
                    break;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    requests.push_back(request);
                    cv.notify_all();
                }
                const std::string reply = answer(request);
                if (reply.empty()) {
                    held.push_back(fd);
                    break;
                }
                ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
                if (reply.find("Connection: close") != std::string::npos) {
                    ::shutdown(fd, SHUT_WR);
                    break;
                }
            }
            if (held.empty() || held.back() != fd)
                ::close(fd);
        }
        for (int fd : held)
            ::close(fd);
    }

    bool ReadRequest(int fd, std::string& request) {
        char buffer[4096];
        size_t headerEnd = std::string::npos;
        while (!stop) {
            headerEnd = request.find("\r\n\r\n");
            if (headerEnd != std::string::npos) {
                const size_t cl = request.find("Content-Length: ");
                const size_t want =
                    cl == std::string::npos || cl > headerEnd
                        ? 0
                        : std::stoul(request.substr(cl + 16, request.find("\r\n", cl) - cl - 16));
                if (request.size() >= headerEnd + 4 + want)
                    return true;
            }
            pollfd p = {fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0)
                return false;
            request.append(buffer, static_cast<size_t>(n));
        }
        return false;
    }

    std::function<std::string(const std::string&)> answer;
    int listenFd = -1;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> requests;
};

// An https server on 127.0.0.1:0 with a self-signed certificate for IP 127.0.0.1 (written to
// CertFile()), answering every request that completes the handshake with 200 "{}".
class TlsServer {
public:
    TlsServer() {
        // OpenSSL writes to the socket with write(): a client that has hung up would raise
        // SIGPIPE in this test process.
        std::signal(SIGPIPE, SIG_IGN);
        EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        X509* cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509V3_CTX v3;
        X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
        for (const auto& ext : {std::make_pair("subjectAltName", "IP:127.0.0.1"),
                                std::make_pair("basicConstraints", "critical,CA:TRUE")}) {
            X509_EXTENSION* e = X509V3_EXT_conf(nullptr, &v3, ext.first, ext.second);
            X509_add_ext(cert, e, -1);
            X509_EXTENSION_free(e);
        }
        X509_sign(cert, key, EVP_sha256());
        certFile = QvTest::MakeTempDir("oidc-tls") + "/ca.pem";
        FILE* f = std::fopen(certFile.c_str(), "w");
        PEM_write_X509(f, cert);
        std::fclose(f);
        ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(ctx, cert);
        SSL_CTX_use_PrivateKey(ctx, key);
        X509_free(cert);
        EVP_PKEY_free(key);

        listenFd = ListenOnLoopback(port);
        thread = std::thread([this] { Run(); });
    }
    ~TlsServer() {
        stop = true;
        thread.join();
        ::close(listenFd);
        SSL_CTX_free(ctx);
    }
    const std::string& CertFile() const { return certFile; }
    int port = 0;

private:
    void Run() {
        while (!stop) {
            const int fd = AcceptSoon(listenFd);
            if (fd < 0)
                continue;
            timeval limit = {5, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
            SSL* ssl = SSL_new(ctx);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) {
                char buffer[4096];
                SSL_read(ssl, buffer, sizeof(buffer));
                const std::string reply =
                    "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
                SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
                SSL_shutdown(ssl);
            }
            SSL_free(ssl);
            ::close(fd);
        }
    }

    SSL_CTX* ctx = nullptr;
    std::string certFile;
    int listenFd = -1;
    std::thread thread;
    std::atomic<bool> stop{false};
};

std::string Reply(int status, const std::string& body, const std::string& extra = std::string()) {
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           extra + "Connection: close\r\n\r\n" + body;
}

TEST(HttpClientTest, RequestsOnTheWire) {
    ScriptedServer server([](const std::string&) { return Reply(200, R"({"ok": true})"); });
    HttpClient http;

    HttpRequest get;
    get.url = server.Url("/me?x=1");
    get.bearerToken = "access-value";
    HttpResponse response;
    OidcError error;
    ASSERT_TRUE(http.Send(get, response, error)) << error.message;
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, R"({"ok": true})");
    EXPECT_EQ(response.contentType, "application/json");

    HttpRequest post;
    post.method = "POST";
    post.url = server.Url("/token");
    post.form = {{"grant_type", "refresh_token"}, {"refresh_token", "a b&c"}};
    post.basicUser = "desk";
    post.basicPassword = "pw";
    ASSERT_TRUE(http.Send(post, response, error)) << error.message;

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].rfind("GET /me?x=1 HTTP/1.1\r\n", 0), 0u) << requests[0];
    EXPECT_NE(requests[0].find("Authorization: Bearer access-value\r\n"), std::string::npos);
    EXPECT_NE(requests[0].find("Accept: application/json\r\n"), std::string::npos);
    EXPECT_EQ(requests[1].rfind("POST /token HTTP/1.1\r\n", 0), 0u) << requests[1];
    EXPECT_NE(requests[1].find("Content-Type: application/x-www-form-urlencoded\r\n"), std::string::npos);
    EXPECT_NE(requests[1].find("Authorization: Basic ZGVzazpwdw==\r\n"), std::string::npos);  // desk:pw
    EXPECT_NE(requests[1].find("\r\n\r\ngrant_type=refresh_token&refresh_token=a%20b%26c"),
              std::string::npos);
}

TEST(HttpClientTest, ProxyWithCredentialsIsUsed) {
    // The proxy asks for credentials first, then refuses the tunnel: the client must have
    // offered the configured user and password for the https target.
    ScriptedServer proxy([](const std::string& request) {
        if (request.find("Proxy-Authorization:") == std::string::npos)
            return Reply(407, "", "Proxy-Authenticate: Basic realm=\"test\"\r\n");
        return Reply(403, "");
    });
    HttpOptions options;
    options.proxy.host = "127.0.0.1";
    options.proxy.port = proxy.port;
    options.proxy.user = "proxy-user";
    options.proxy.password = "proxy-pw";
    HttpClient http(options);
    HttpRequest request;
    request.url = "https://id.example.test/.well-known/openid-configuration";
    request.what = "discovery";
    HttpResponse response;
    OidcError error;
    EXPECT_FALSE(http.Send(request, response, error));
    EXPECT_EQ(error.kind, OidcErrorKind::kNetwork);
    EXPECT_NE(error.message.find("discovery https://id.example.test/.well-known/openid-configuration"),
              std::string::npos)
        << error.message;
    EXPECT_EQ(error.message.find("proxy-pw"), std::string::npos) << error.message;
    const auto requests = proxy.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].rfind("CONNECT id.example.test:443 HTTP/1.1\r\n", 0), 0u) << requests[0];
    bool offered = false;
    for (const std::string& r : requests)
        offered = offered ||
                  r.find("Proxy-Authorization: Basic cHJveHktdXNlcjpwcm94eS1wdw==\r\n") != std::string::npos;
    EXPECT_TRUE(offered);

    // Loopback hosts never go through the proxy.
    ScriptedServer direct([](const std::string&) { return Reply(200, "{}"); });
    request.url = direct.Url("/x");
    EXPECT_TRUE(http.Send(request, response, error)) << error.message;
    EXPECT_EQ(direct.Requests().size(), 1u);
}

TEST(HttpClientTest, FailuresWithoutAnAnswer) {
    ScriptedServer silent([](const std::string& request) {
        return request.find("/big") != std::string::npos ? Reply(200, std::string(4096, 'x')) : std::string();
    });
    HttpOptions options;
    options.timeoutMs = 300;
    options.maxResponseBytes = 1024;
    HttpClient http(options);
    HttpResponse response;
    OidcError error;

    HttpRequest request;
    request.method = "POST";
    request.what = "token endpoint";
    request.form = {{"code", "code-value"}};
    request.url = silent.Url("/token?code=code-value");
    EXPECT_FALSE(http.Send(request, response, error));
    EXPECT_EQ(error.kind, OidcErrorKind::kTimeout);
    EXPECT_NE(error.message.find("token endpoint " + silent.Url("/token") + ": no answer within 300 ms"),
              std::string::npos)
        << error.message;
    EXPECT_EQ(error.message.find("code-value"), std::string::npos) << error.message;

    request.url = silent.Url("/big");
    EXPECT_FALSE(http.Send(request, response, error));
    EXPECT_EQ(error.kind, OidcErrorKind::kProtocol);
    EXPECT_TRUE(response.body.empty());

    int closedPort;
    {
        ScriptedServer gone([](const std::string&) { return std::string(); });
        closedPort = gone.port;
    }
    request.url = "http://127.0.0.1:" + std::to_string(closedPort) + "/token";
    EXPECT_FALSE(http.Send(request, response, error));
    EXPECT_EQ(error.kind, OidcErrorKind::kNetwork);

    // Not allowed: nothing is sent.
    for (const char* url :
         {"http://id.example.test/token", "ftp://127.0.0.1/x", "https://u:p@id.example.test/"}) {
        request.url = url;
        EXPECT_FALSE(http.Send(request, response, error)) << url;
        EXPECT_EQ(error.kind, OidcErrorKind::kConfig) << url;
    }
}

TEST(HttpClientTest, CancelStopsATransferInProgress) {
    ScriptedServer silent([](const std::string&) { return std::string(); });
    HttpClient http;  // 30 s time limit
    Cancellation cancel;
    HttpRequest request;
    request.url = silent.Url("/token");
    request.cancel = &cancel;
    std::thread canceller([&] {
        if (silent.WaitForRequests(1))
            cancel.Cancel();
    });
    HttpResponse response;
    OidcError error;
    EXPECT_FALSE(http.Send(request, response, error));
    canceller.join();
    EXPECT_EQ(error.kind, OidcErrorKind::kCancelled) << error.message;
}

TEST(HttpClientTest, TlsCertificatesAreVerified) {
    TlsServer server;
    const std::string byIp = "https://127.0.0.1:" + std::to_string(server.port) + "/x";
    const std::string byName = "https://localhost:" + std::to_string(server.port) + "/x";
    struct Case {
        const char* name;
        std::string url;
        bool trustTheCertificate;
        bool ok;
    };
    const Case cases[] = {
        {"self-signed, not trusted", byIp, false, false},
        {"trusted", byIp, true, true},
        {"trusted, but for another host name", byName, true, false},
    };
    for (const Case& c : cases) {
        HttpOptions options;
        if (c.trustTheCertificate)
            options.caFile = server.CertFile();
        HttpClient http(options);
        HttpRequest request;
        request.url = c.url;
        HttpResponse response;
        OidcError error;
        EXPECT_EQ(http.Send(request, response, error), c.ok) << c.name << ": " << error.message;
        if (c.ok) {
            EXPECT_EQ(response.body, "{}");
        } else {
            EXPECT_EQ(error.kind, OidcErrorKind::kNetwork) << c.name;
            EXPECT_NE(error.message.find("SSL"), std::string::npos) << c.name << ": " << error.message;
        }
    }
}

}  // namespace
