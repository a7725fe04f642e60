// IHttpClient on libcurl. TLS certificates and host names are always verified against the
// system CA store (or `caFile` when set); only https URLs are called, and http ones to
// loopback hosts; redirects are not followed; every call has a total time limit and a connect
// time limit; answers above `maxResponseBytes` are refused. A configured proxy (host, port,
// optional user and password) is used for every call; without one libcurl's usual proxy
// environment variables apply, and loopback hosts never go through a proxy.
// Thread-safety: Send may be called from any number of threads at once (each call uses its
// own curl handle); SetProxy and SetTimeouts may be called at any time, from any thread, and
// apply to calls that start afterwards (`mutex` guards `options`).
#pragma once

#include "webservices/oidc/IHttpClient.h"

#include <cstddef>
#include <mutex>
#include <string>

namespace Quorvane {
namespace Oidc {

struct ProxySettings {
    std::string host;  // empty: no proxy configured
    int port = 0;      // 0: the scheme's default
    std::string user;  // empty: no proxy authentication
    std::string password;
};

struct HttpOptions {
    long timeoutMs = 30000;  // the whole call, connect included
    long connectTimeoutMs = 10000;
    size_t maxResponseBytes = 1 << 20;
    ProxySettings proxy;
    std::string caFile;  // empty: the system CA store
    std::string userAgent = "QvSSO";
};

class HttpClient : public IHttpClient {
public:
    explicit HttpClient(const HttpOptions& options = HttpOptions());
    ~HttpClient() override;
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    bool Send(const HttpRequest& request, HttpResponse& response, OidcError& error) override;

    void SetProxy(const ProxySettings& proxy);
    void SetTimeouts(long timeoutMs, long connectTimeoutMs);
    HttpOptions Options() const;

private:
    mutable std::mutex mutex;
    HttpOptions options;
};

}  // namespace Oidc
}  // namespace Quorvane
