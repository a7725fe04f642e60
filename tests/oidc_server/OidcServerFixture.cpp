/*
 * Runs the host program as a child process against the local test provider and gives tests clients
 * and tool runs that reach it by server name or account. Start launches the provider and hands a
 * provider file to StartHost, which writes it to disk and leaves the launch to RestartHost. The
 * file path, names, secret store and extra arguments stay in the object, so a later RestartHost
 * repeats the same launch. UseAccount and changes to hostArguments therefore belong before the
 * start, and clients are made after UseAccount.
 */
#include "OidcServerFixture.h"

#include "TestEnvironment.h"
#include "crypto/KeyMaterial.h"
#include "text/TextHelpers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <thread>

namespace QvTest {

namespace {

constexpr std::chrono::seconds kHostReadyTimeout{30};
constexpr std::chrono::seconds kToolTimeout{60};

// Together with the process id this keeps server names apart, both within one test program and
// between programs running at once.
std::atomic<int> nextServer{1};

// Under ThreadSanitizer the host gets the test suppressions plus Qt Core's queued-signal
// internals, which the sanitizer cannot see into (as the in-process server tests set them aside),
// and, for a host on a session bus, Qt D-Bus and libdbus: Qt hands the bus connection from its
// D-Bus thread over with its own futex-based locks, which the sanitizer does not see either, and
// libdbus takes its own locks in orders the sanitizer cannot relate.
std::map<std::string, std::string> HostEnvironment() {
    const char* options = std::getenv("TSAN_OPTIONS");
    if (options == nullptr || options[0] == '\0')
        return {};
    std::string text(options);
    std::string suppressions;
    const std::string key = "suppressions=";
    // Options are separated by colons, and the sanitizer takes one suppressions file, so an
    // existing one is merged into the new file and its option cut out. "a=1:suppressions=/s:b=2"
    // has the option at 4 and its end at 19; the file is "/s" and "a=1:b=2" remains.
    const size_t at = text.find(key);
    if (at != std::string::npos) {
        const size_t end = text.find(':', at);
        const std::string file = text.substr(
            at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
        std::ifstream in(file);
        suppressions.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        text.erase(at, end == std::string::npos ? std::string::npos : end - at + 1);
    }
    const std::string path = MakeTempDir("tsan") + "/host.supp";
    std::ofstream(path) << suppressions
                        << "\nrace:libQt5Core.so\nrace:libQt5DBus.so\nrace:libdbus-1.so\ndeadlock:libdbus-1.so\n";
    // If the removed option was the last one, the text still ends in its colon and needs no
    // second.
    if (!text.empty() && text.back() != ':')
        text += ':';
    return {{"TSAN_OPTIONS", text + "suppressions=" + path}};
}

}  // namespace

EventLog::EventLog(Quorvane::Client::SSOClient& eventClient) : client(eventClient) {
    // Called in the body, not the initializer list, so the mutex, condition and list exist before
    // the first event can arrive on the client's thread.
    started = client.StartEvents([this](const Quorvane::Client::Event& event) {
        std::lock_guard<std::mutex> guard(mutex);
        names.push_back(event.name);
        changed.notify_all();
    });
}

// The client is held by reference and used here, so it must outlive the log: destroy the log
// first.
EventLog::~EventLog() {
    client.StopEvents();
}

bool EventLog::WaitFor(const std::string& name, size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(mutex);
    // The condition is checked before waiting and counts from the log's construction, so events
    // that came earlier satisfy it at once. To wait for two more after two, ask for 4.
    return changed.wait_for(guard, timeout, [&] {
        return static_cast<size_t>(std::count(names.begin(), names.end(), name)) >= count;
    });
}

std::vector<std::string> EventLog::Names() {
    std::lock_guard<std::mutex> guard(mutex);
    return names;
}

OidcServer::OidcServer(OidcTestProviderOptions providerOptions, std::string store)
    : provider(std::move(providerOptions)), secretStore(std::move(store)) {
    const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(nextServer++);
    serverName = "QvSSOOidcTest-" + tag;
    eventServerName = "QvSSOOidcTestEvents-" + tag;
}

// The provider is a member and still exists here, so the host can reach it while shutting down.
OidcServer::~OidcServer() {
    StopHost();
}

const std::string& OidcServer::KeyDirectory() {
    // Generated once per process and shared, so that hosts, clients and tools use the same keys.
    // If generation throws, the next call tries again.
    static const std::string directory = [] {
        const std::string dir = MakeTempDir("keys");
        std::string reason;
        if (!Quorvane::Crypto::GenerateKeyMaterial(dir, 1024, &reason))
            throw std::runtime_error("cannot generate test key material: " + reason);
        return dir;
    }();
    return directory;
}

std::string OidcServer::HostProgram() {
    return std::string(QVSSO_BINARY_DIR) + "/bin/qvsso-server";
}

Json::Value OidcServer::BrowserCommand(const std::string& user, const std::string& password) const {
    Json::Value command(Json::arrayValue);
    for (const std::string& part : provider.BrowserCommand())
        command.append(part);
    for (const char* part : {"--user", user.c_str(), "--password", password.c_str()})
        command.append(part);
    return command;
}

bool OidcServer::Start(const std::string& user, const std::string& password) {
    if (!provider.Start()) {
        error = provider.Error();
        return false;
    }
    Json::Value file(Json::objectValue);
    file["browserCommand"] = BrowserCommand(user, password);
    return StartHost(file);
}

bool OidcServer::StartHost(const Json::Value& providerFile) {
    Json::Value file = providerFile;
    // Only absent members are filled in, so a test can name an issuer where nothing answers.
    if (!file.isMember("issuer"))
        file["issuer"] = provider.Issuer();
    if (!file.isMember("clientId"))
        file["clientId"] = kOidcNativeClientId;
    providerFilePath = MakeTempDir("provider-file") + "/identity-provider.json";
    std::ofstream(providerFilePath) << Quorvane::Text::WriteJson(file);
    return RestartHost();
}

void OidcServer::UseAccount(const std::string& name) {
    account = name;
    // The host is told only the account, while NewProduct connects by name, so these two names
    // must match the ones the host derives from --account.
    serverName = "QvSSOServer-" + name;
    eventServerName = "QvSSOEventServer-" + name;
}

bool OidcServer::RestartHost() {
    std::vector<std::string> argv = {HostProgram(),  "--identity-provider", providerFilePath, "--key-dir",
                                     KeyDirectory(), "--secret-store",      secretStore};
    if (account.empty())
        argv.insert(argv.end(), {"--server-name", serverName, "--event-server-name", eventServerName});
    else
        argv.insert(argv.end(), {"--account", account});
    argv.insert(argv.end(), hostArguments.begin(), hostArguments.end());
    if (!host.Start(argv, false, HostEnvironment(), error))
        return false;
    std::string line;
    // The "ready " line is what makes it sound to connect clients after a true result. On failure
    // a host that is still running is left to StopHost or the destructor.
    if (!host.ReadLine(line, kHostReadyTimeout) || line.rfind("ready ", 0) != 0) {
        error = "the host did not announce itself (exit status " +
                std::to_string(host.Wait(std::chrono::seconds(1))) + ")";
        return false;
    }
    return true;
}

// Gives -1 when no host was ever started, and the exit status of one that has already ended.
int OidcServer::StopHost() {
    if (host.Pid() <= 0 || !host.Running())
        return host.Pid() <= 0 ? -1 : host.Wait(std::chrono::milliseconds(0));
    ::kill(host.Pid(), SIGTERM);
    const int status = host.Wait(std::chrono::seconds(30));
    // A negative status means the host outlasted the 30 seconds. It is then stopped by force, and
    // the negative value is still returned so that a test expecting 0 fails.
    if (status < 0)
        host.Stop(std::chrono::milliseconds(0));
    return status;
}

bool OidcServer::WaitForHostEnd(std::chrono::milliseconds timeout) {
    return host.Pid() > 0 && host.Wait(timeout) >= 0;
}

std::unique_ptr<Quorvane::Client::SSOClient> OidcServer::NewProduct() const {
    Quorvane::Client::ClientOptions options;
    options.serverName = serverName;
    options.eventServerName = eventServerName;
    options.keyDirectory = KeyDirectory();
    options.productName = "OidcTestProduct";
    return std::make_unique<Quorvane::Client::SSOClient>(options);
}

OidcServer::ToolRun OidcServer::Qvsso(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv = {std::string(QVSSO_BINARY_DIR) + "/bin/qvsso",
                                     "--server",
                                     serverName,
                                     "--event-server",
                                     eventServerName,
                                     "--key-dir",
                                     KeyDirectory()};
    if (!account.empty())
        argv = {std::string(QVSSO_BINARY_DIR) + "/bin/qvsso", "--account", account, "--key-dir", KeyDirectory()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ToolRun run;
    ChildProcess tool;
    if (!tool.Start(argv, true, {}, run.err))
        return run;
    // Output is read to its end before the wait, so the tool cannot block on a full pipe. If it
    // does not finish in time, status keeps its initial -1.
    if (tool.ReadToEnd(run.out, run.err, kToolTimeout))
        run.status = tool.Wait(std::chrono::seconds(5));
    return run;
}

bool OidcServer::StartQvsso(const std::vector<std::string>& arguments, ChildProcess& tool,
                            const std::string& inputPipe) const {
    // mkfifo fails on an existing path, so each run needs a fresh one.
    if (!inputPipe.empty() && ::mkfifo(inputPipe.c_str(), 0600) != 0)
        return false;
    // The argument after the script becomes $0, here the tool, and the rest become $@. exec
    // replaces the shell, so the process id and exit status are the tool's own. The pipe's path
    // travels in the environment and needs no quoting in the script.
    std::vector<std::string> argv = {"/bin/sh",
                                     "-c",
                                     inputPipe.empty() ? "exec \"$0\" \"$@\" 2>&1"
                                                       : "exec \"$0\" \"$@\" 2>&1 <>\"$QVSSO_TOOL_INPUT\"",
                                     std::string(QVSSO_BINARY_DIR) + "/bin/qvsso",
                                     "--server",
                                     serverName,
                                     "--event-server",
                                     eventServerName,
                                     "--key-dir",
                                     KeyDirectory()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::string reason;
    return tool.Start(argv, false, {{"QVSSO_TOOL_INPUT", inputPipe}}, reason);
}

bool WriteToPipe(const std::string& path, const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int fd = -1;
    // Without a reader the open fails (ENXIO) rather than wait.
    while ((fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK)) < 0) {
        // Only a missing reader is retried; another error, such as a path that does not exist,
        // fails at once.
        if (errno != ENXIO || std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The descriptor is still non-blocking, so a full pipe gives a short or failed write, reported
    // as false.
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

HttpResponse OidcServer::UserInfo(const std::string& accessToken) const {
    const HttpResponse discovery = HttpGet(provider.Url("/.well-known/openid-configuration"));
    Json::Value metadata;
    // The userinfo address is taken from the discovery document on each call, so a discovery
    // failure shows up here as an error of its own.
    if (discovery.status != 200 || !Quorvane::Text::ParseJson(discovery.body, metadata)) {
        HttpResponse failed;
        failed.error = "no discovery document";
        return failed;
    }
    return HttpGet(metadata["userinfo_endpoint"].asString(), {{"Authorization", "Bearer " + accessToken}});
}

Json::Value Body(const char* json) {
    Json::Value value;
    Quorvane::Text::ParseJson(json, value);
    return value;
}

bool Flag(Quorvane::Client::SSOClient& product, const char* request) {
    const Quorvane::Client::CallResult answer = product.Call(request);
    // A failed call and an answer of false both give false.
    return answer.ok && answer.body[request].asBool();
}

std::string Joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& n : names)
        text += n + " ";
    return text;
}

std::string OAuth2Token(Quorvane::Client::SSOClient& product, const Json::Value& body) {
    Json::Value request = body.isObject() ? body : Json::Value(Json::objectValue);
    // By default the server is asked to fetch a token it does not hold; a caller's own value is
    // kept.
    if (!request.isMember("QueryIfNotAvailable"))
        request["QueryIfNotAvailable"] = true;
    const Quorvane::Client::CallResult answer = product.Call("GetOAuth2AccessToken", request);
    std::string token;
    std::string reason;
    if (!answer.ok || !answer.result || !product.DecryptOAuth2Token(answer.body, &token, &reason))
        return std::string();
    return token;
}

}  // namespace QvTest
