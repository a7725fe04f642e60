// The local OpenID Connect provider of the tests (tests/oidc/provider/provider.js, a certified
// provider package on Node.js) run as a child process on 127.0.0.1 with a port the system picks,
// with its test controls and its browser driver (browser.js, a person signing in over HTTP).
// Start() waits, with a time limit, for the provider's "issuer=..." line; the destructor stops
// the provider and reaps it. The provider's own log goes to this process's standard error.
//
// Threads: Start() and the destructor belong to the thread that owns the object; the const
// members (Issuer, Control, RunBrowser...) may be called from any thread once Start() returned.
#pragma once

#include "ChildProcess.h"
#include "LoopbackHttp.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace QvTest {

// Test data of the provider (not credentials): its accounts and clients.
struct OidcTestAccount {
    const char* user;
    const char* password;
    const char* sub;
    const char* givenName;
    const char* familyName;
    const char* email;
};
extern const OidcTestAccount kOidcAlice;
extern const OidcTestAccount kOidcBob;
extern const char* const kOidcNativeClientId;        // public, PKCE, any loopback port
extern const char* const kOidcConfidentialClientId;  // client_secret_basic
extern const char* const kOidcConfidentialClientSecret;
extern const char* const kOidcScopes;  // "openid profile email offline_access"

struct OidcTestProviderOptions {
    bool rotateRefreshTokens = true;     // --no-rotation when false
    int accessTokenTtlSeconds = 0;       // --access-token-ttl; 0 keeps the provider's 3600
    int devicePollIntervalSeconds = 0;   // --device-poll-interval; 0 keeps the provider's 1
    std::string idTokenAlgorithm;        // --id-token-alg RS256|ES256; empty keeps RS256
    std::vector<std::string> extraArguments;
};

struct BrowserRun {
    int status = -1;     // the driver's exit status; -1 when it had to be killed
    std::string output;  // its standard output (the redirect URL with --print-redirect)
    std::string errorOutput;  // its reason line
};

class OidcTestProvider {
public:
    // A start that prints no issuer within kStartTimeout is killed and tried once more: on a
    // loaded two-core machine one start in several hundred stalled past the limit.
    static constexpr std::chrono::milliseconds kStartTimeout{30000};
    static constexpr int kStartAttempts = 2;
    static constexpr std::chrono::milliseconds kBrowserTimeout{90000};

    explicit OidcTestProvider(OidcTestProviderOptions options = OidcTestProviderOptions());
    ~OidcTestProvider();
    OidcTestProvider(const OidcTestProvider&) = delete;
    OidcTestProvider& operator=(const OidcTestProvider&) = delete;

    // Starts the provider and reads its issuer (once per object). False with Error() saying why.
    bool Start();
    const std::string& Error() const { return error; }
    bool Running() { return process.Running(); }
    pid_t Pid() const { return process.Pid(); }

    // "http://127.0.0.1:<port>", and the port.
    const std::string& Issuer() const { return issuer; }
    int Port() const { return port; }
    // Issuer() + path, e.g. Url("/.well-known/openid-configuration").
    std::string Url(const std::string& path) const { return issuer + path; }

    // POSTs a test control: "rotate-keys", "fail?endpoint=token&status=500&count=1",
    // "delay?endpoint=jwks&ms=2000", "revoke-all" (or the whole "/_test/..." path).
    HttpResponse Control(const std::string& control) const;

    // The argv of the browser driver (node and browser.js), to which options and a URL are
    // appended; and the same as one shell-quoted command line.
    std::vector<std::string> BrowserCommand() const;
    std::string BrowserCommandLine() const;
    // Runs the driver with `arguments` (options, then the URL) and waits for its end; killed
    // after `timeout`. `environment` changes its environment (QVSSO_TEST_USER...).
    BrowserRun RunBrowser(const std::vector<std::string>& arguments,
                          const std::map<std::string, std::string>& environment = {},
                          std::chrono::milliseconds timeout = kBrowserTimeout) const;

    // tests/oidc/provider in the source tree, and the node program the tests use.
    static std::string ProviderDirectory();
    static std::string NodeProgram();

private:
    OidcTestProviderOptions options;
    ChildProcess process;
    std::string issuer;
    int port = 0;
    std::string error;
};

}  // namespace QvTest
