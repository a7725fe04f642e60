// The server on the OpenID Connect backend, end to end: the local test provider, a provider
// file for it, the host program started with --identity-provider on the test's key material,
// and products (the client library in this process, the qvsso tool as a program) talking to
// it. One fixture object per test; everything it starts is stopped by its destructor.
//
// Threads: the fixture belongs to the test's thread; Product objects may be used from other
// threads (one request at a time each); an EventLog collects events on the client's thread.
#pragma once

#include "ChildProcess.h"
#include "LoopbackHttp.h"
#include "OidcTestProvider.h"
#include "client/QvSSOClient.h"

#include <json/value.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace QvTest {

// Events of the event server as one product sees them, in order.
class EventLog {
public:
    explicit EventLog(Quorvane::Client::SSOClient& client);
    ~EventLog();
    // Waits until `name` has arrived `count` times in all; false after `timeout`.
    bool WaitFor(const std::string& name, size_t count = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30));
    std::vector<std::string> Names();
    bool Started() const { return started; }

private:
    Quorvane::Client::SSOClient& client;
    bool started = false;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> names;
};

class OidcServer {
public:
    // `secretStore` is the host's --secret-store: the encrypted file in the test's own home
    // folder unless a test asks for the Secret Service (inside scripts/with-keyring only).
    explicit OidcServer(OidcTestProviderOptions providerOptions = OidcTestProviderOptions(),
                        std::string secretStore = "file");
    ~OidcServer();

    // Starts the provider and, unless `startHost` is false, the host on a provider file whose
    // browserCommand is the browser driver signing in as `user` with `password`. False with
    // Error() saying why.
    bool Start(const std::string& user = kOidcAlice.user, const std::string& password = kOidcAlice.password);
    // Starts the host on a provider file with `providerFile` members written as they are
    // (issuer and clientId of the test provider unless given).
    bool StartHost(const Json::Value& providerFile);
    const std::string& Error() const { return error; }

    OidcTestProvider& Provider() { return provider; }
    // The driver that signs in as `user` with `password`, as a browserCommand.
    Json::Value BrowserCommand(const std::string& user, const std::string& password) const;

    // A product of this server (a session of its own).
    std::unique_ptr<Quorvane::Client::SSOClient> NewProduct() const;
    // Runs the qvsso tool against this server; its exit status, standard output and error.
    struct ToolRun {
        int status = -1;
        std::string out;
        std::string err;
    };
    ToolRun Qvsso(const std::vector<std::string>& arguments) const;
    // Starts the qvsso tool against this server with its standard error merged into the
    // standard output that `tool` reads; its standard input is the named pipe `inputPipe` (made
    // here, opened for reading and writing so that neither side waits for the other; write to
    // it with WriteToPipe) when that is given, else empty.
    bool StartQvsso(const std::vector<std::string>& arguments, ChildProcess& tool,
                    const std::string& inputPipe = std::string()) const;

    // The provider's userinfo answer for an access token.
    HttpResponse UserInfo(const std::string& accessToken) const;
    // Stops the host (SIGTERM); its exit status.
    int StopHost();
    // Starts the host again on the provider file of the last start (the same server names).
    bool RestartHost();
    // The running host's process id (for the provider's kill-after control); waits up to
    // `timeout` for the host to end by itself and reaps it: false when it still runs.
    pid_t HostPid() const { return host.Pid(); }
    bool WaitForHostEnd(std::chrono::milliseconds timeout);

    static const std::string& KeyDirectory();
    static std::string HostProgram();

    // Added to the host's command line at every start (e.g. --log-config FILE).
    std::vector<std::string> hostArguments;

private:
    OidcTestProvider provider;
    ChildProcess host;
    std::string serverName;
    std::string eventServerName;
    std::string secretStore;
    std::string providerFilePath;
    std::string error;
};

// Writes `text` to the named pipe `path` once a reader has opened it (within `timeout`).
bool WriteToPipe(const std::string& path, const std::string& text,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Helpers of the tests: a request body from JSON text; the boolean answer of a request named as
// its answer field ("IsLoggedIn"); event names joined with spaces, for failure messages.
Json::Value Body(const char* json);
bool Flag(Quorvane::Client::SSOClient& product, const char* request);
std::string Joined(const std::vector<std::string>& names);

// The decrypted OAuth2 token a product gets; empty when the request failed.
std::string OAuth2Token(Quorvane::Client::SSOClient& product, const Json::Value& body = Json::Value());

}  // namespace QvTest
