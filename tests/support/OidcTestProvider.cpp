/*
 * Starts the Node.js provider as a child process, learns its address from the first line it
 * prints, and runs a browser driver against it. Start must succeed before the other calls are
 * useful, because Control builds its URLs from the issuer that Start stores. The provider lives in
 * a member process for the object's life, while each browser run has its own local child, so runs
 * share no process state.
 */
#include "OidcTestProvider.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#ifndef QVSSO_NODE_PROGRAM
#define QVSSO_NODE_PROGRAM "node"
#endif

namespace QvTest {

const OidcTestAccount kOidcAlice = {"alice", "alice-password", "5f0c6a2e-alice-0001",
                                    "Alice", "Example",        "alice@example.test"};
const OidcTestAccount kOidcBob = {"bob", "bob-password", "9d41b7c3-bob-0002", "Bob", "Example", "bob@example.test"};
const char* const kOidcNativeClientId = "qvsso-native";
const char* const kOidcConfidentialClientId = "qvsso-confidential";
const char* const kOidcConfidentialClientSecret = "qvsso-confidential-secret";
const char* const kOidcScopes = "openid profile email offline_access";

namespace {

bool IsDirectory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Leaves plain words alone and puts other text in single quotes. A quote inside closes the string,
// adds an escaped quote and reopens it, so it's becomes 'it'\''s'. Empty text becomes '' so that
// it still counts as an argument.
std::string ShellQuote(const std::string& text) {
    if (!text.empty() && text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_./=:") ==
                             std::string::npos)
        return text;
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

}  // namespace

OidcTestProvider::OidcTestProvider(OidcTestProviderOptions options) : options(std::move(options)) {}

OidcTestProvider::~OidcTestProvider() {
    process.Stop();
}

std::string OidcTestProvider::ProviderDirectory() {
    return std::string(QVSSO_SOURCE_DIR) + "/tests/oidc/provider";
}

std::string OidcTestProvider::NodeProgram() {
    return QVSSO_NODE_PROGRAM;
}

bool OidcTestProvider::Start() {
    // The issuer is stored only at the very end of a successful start, so a failed Start may be
    // called again.
    if (!issuer.empty()) {
        error = "the provider was started already";
        return false;
    }
    const std::string directory = ProviderDirectory();
    // Checked before launching, so a missing install is reported with its remedy instead of as an
    // early exit of node.
    if (!IsDirectory(directory + "/node_modules/oidc-provider")) {
        error = "the provider's npm packages are not installed in " + directory + ": run scripts/install-node-deps";
        return false;
    }
    // Port 0 lets the system choose a free port, so parallel tests do not collide; the real one is
    // read back from the issuer line.
    std::vector<std::string> argv = {NodeProgram(), directory + "/provider.js", "--port", "0"};
    if (!options.rotateRefreshTokens)
        argv.push_back("--no-rotation");
    if (options.accessTokenTtlSeconds > 0)
        argv.insert(argv.end(), {"--access-token-ttl", std::to_string(options.accessTokenTtlSeconds)});
    if (options.devicePollIntervalSeconds > 0)
        argv.insert(argv.end(), {"--device-poll-interval", std::to_string(options.devicePollIntervalSeconds)});
    if (!options.idTokenAlgorithm.empty())
        argv.insert(argv.end(), {"--id-token-alg", options.idTokenAlgorithm});
    argv.insert(argv.end(), options.extraArguments.begin(), options.extraArguments.end());

    std::string line;
    for (int attempt = 1;; ++attempt) {
        if (!process.Start(argv, false, {}, error))
            return false;
        if (process.ReadLine(line, kStartTimeout))
            break;
        // ReadLine fails both when the output closed and when time ran out. This short wait tells
        // them apart: a status means the provider exited, which is final, while -1 means it still
        // runs without having printed a line, and only that case is tried again.
        const int status = process.Wait(std::chrono::seconds(2));
        process.Stop();
        if (status >= 0) {
            error = "the provider exited with status " + std::to_string(status) + " before it was ready";
            return false;
        }
        if (attempt == kStartAttempts) {
            error = "the provider printed no issuer within " + std::to_string(kStartTimeout.count() / 1000) +
                    " s, " + std::to_string(kStartAttempts) + " times";
            return false;
        }
    }
    const std::string prefix = "issuer=http://127.0.0.1:";
    if (line.compare(0, prefix.size(), prefix) != 0 || std::atoi(line.c_str() + prefix.size()) <= 0) {
        error = "the provider's first line is not its issuer: " + line;
        process.Stop();
        return false;
    }
    issuer = line.substr(std::string("issuer=").size());
    port = std::atoi(line.c_str() + prefix.size());
    return true;
}

// A short name such as rotate-keys becomes /_test/rotate-keys, while a full path is used
// unchanged. Before a successful Start the issuer is empty, so the request fails on its URL
// without connecting.
HttpResponse OidcTestProvider::Control(const std::string& control) const {
    const std::string path = control.rfind("/_test/", 0) == 0 ? control : "/_test/" + control;
    return HttpRequest("POST", Url(path));
}

std::vector<std::string> OidcTestProvider::BrowserCommand() const {
    return {NodeProgram(), ProviderDirectory() + "/browser.js"};
}

std::string OidcTestProvider::BrowserCommandLine() const {
    std::string line;
    for (const std::string& part : BrowserCommand())
        line += (line.empty() ? "" : " ") + ShellQuote(part);
    return line;
}

BrowserRun OidcTestProvider::RunBrowser(const std::vector<std::string>& arguments,
                                        const std::map<std::string, std::string>& environment,
                                        std::chrono::milliseconds timeout) const {
    BrowserRun run;
    std::vector<std::string> argv = BrowserCommand();
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ChildProcess browser;
    // When the driver cannot start, the reason lands in errorOutput and the status stays -1.
    if (!browser.Start(argv, true, environment, run.errorOutput))
        return run;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const bool ended = browser.ReadToEnd(run.output, run.errorOutput, timeout);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Closed outputs do not mean the driver has exited, so it gets at least one second to end even
    // if reading used up the timeout.
    run.status = ended ? browser.Wait(std::max(left, std::chrono::milliseconds(1000))) : -1;
    if (run.status == -1) {
        browser.Stop(std::chrono::milliseconds(0));
        run.errorOutput += "(the browser driver was stopped after " + std::to_string(timeout.count()) + " ms)\n";
    }
    return run;
}

}  // namespace QvTest
