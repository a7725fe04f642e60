/*
 * Supplies the stress tests with child processes whose output goes to files, a started host
 * server, and a fixture that runs an SSOServer inside the test process. Waiting is done by polling
 * a condition until a deadline, and a child's lines are found by reading its output file again on
 * each poll. The host server counts as started only once its ready line has yielded both ports. In
 * the fixture the simulated library is initialised and signed in before a server starts, and the
 * server is destroyed before the library is reset. Products and pollers connect to the ports that
 * StartServer stores, so it has to run first.
 */
#include "StressSupport.h"

#include "LogCapture.h"
#include "TestEnvironment.h"
#include "text/TextHelpers.h"
#include "webservices/WebServicesSimulator.h"

#include <dirent.h>
#include <fcntl.h>
#include <log4cplus/logger.h>
#include <log4cplus/loglevel.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <QCoreApplication>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

using Quorvane::WebServices::WebServicesSimulator;

namespace QvStress {
namespace {

// Taken from the steady clock, so a change of the system time neither shortens nor stretches a
// deadline.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A file that is missing or empty gives an empty string, so output can be polled without a
// separate check that it exists.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

bool WaitFor(const std::function<bool()>& done, int timeoutMs) {
    const int64_t deadline = NowMs() + timeoutMs;
    while (!done()) {
        // The condition is tested once more at the deadline, so one that came true since the last
        // check still counts. With a limit of 0 it is tested twice and nothing sleeps.
        if (NowMs() >= deadline)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool Pump(const std::function<bool()>& done, int timeoutMs) {
    return QvTest::PumpUntil(done, timeoutMs);
}

std::string Program(const std::string& name) {
    return std::string(QVSSO_BINARY_DIR) + "/bin/" + name;
}

// --- ChildProcess ---

ChildProcess::~ChildProcess() {
    // A reaped child is left alone, because its pid may already belong to another process. The
    // wait after the kill collects the exit status, so no zombie outlives the object.
    if (pid > 0 && !reaped) {
        ::kill(pid, SIGKILL);
        Wait(10000);
    }
}

bool ChildProcess::Start(const std::string& program, const std::vector<std::string>& arguments,
                         const std::map<std::string, std::string>& environment, int fileLimit) {
    // Each start gets its own directory, so children running side by side do not write into each
    // other's files.
    const std::string dir = QvTest::MakeTempDir("child");
    outputPath = dir + "/stdout";
    errorPath = dir + "/stderr";

    // The map holds one value per name, so an entry from the caller replaces the inherited one
    // instead of standing beside it as a duplicate.
    std::map<std::string, std::string> variables;
    for (char** e = environ; *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (eq)
            variables[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
    }
    for (const auto& entry : environment)
        variables[entry.first] = entry.second;
    std::vector<std::string> envText;
    for (const auto& entry : variables)
        envText.push_back(entry.first + "=" + entry.second);
    // These pointers lead into the strings of envText, which must stay unchanged and alive until
    // posix_spawn returns. The null pointer at the end marks the end of the list.
    std::vector<char*> envp;
    for (auto& text : envText)
        envp.push_back(text.data());
    envp.push_back(nullptr);

    // By convention the program path is also the child's first argument, so the caller's arguments
    // begin at index 1.
    std::vector<std::string> args{program};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The path is used as given, with no search through PATH. The result is an error number, not
    // -1 with errno.
    const int result = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) {
        // Back to -1, so Signal, Wait and the destructor treat the object as having no child.
        pid = -1;
        return false;
    }
    reaped = false;
    if (fileLimit > 0) {
        const rlimit limit{static_cast<rlim_t>(fileLimit), static_cast<rlim_t>(fileLimit)};
        ::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr);
    }
    return true;
}

std::string ChildProcess::WaitForLine(const std::string& prefix, int timeoutMs, bool pump) {
    std::string found;
    const auto look = [&] {
        std::istringstream lines(Output());
        std::string line;
        while (std::getline(lines, line)) {
            if (line.compare(0, prefix.size(), prefix) == 0) {
                found = line.substr(prefix.size());
                return true;
            }
        }
        return false;
    };
    if (pump)
        Pump(look, timeoutMs);
    else
        WaitFor(look, timeoutMs);
    return found;
}

std::string ChildProcess::Output() const {
    return ReadFile(outputPath);
}

std::string ChildProcess::ErrorOutput() const {
    return ReadFile(errorPath);
}

// The pid check matters: kill with -1 would signal every process this one is permitted to signal.
void ChildProcess::Signal(int signalNumber) {
    if (pid > 0 && !reaped)
        ::kill(pid, signalNumber);
}

int ChildProcess::Wait(int timeoutMs) {
    if (pid <= 0)
        return -1;
    // A child can be collected by waitpid only once, so later calls get the stored status.
    if (reaped)
        return status;
    const int64_t deadline = NowMs() + timeoutMs;
    for (;;) {
        int raw = 0;
        const pid_t r = ::waitpid(pid, &raw, WNOHANG);
        if (r == pid) {
            reaped = true;
            // An exit with code 3 gives 3, and a death by SIGKILL (9) gives 128 + 9 = 137.
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : -1;
            return status;
        }
        if (NowMs() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// --- HostServer ---

bool HostServer::Start(const std::string& serverName, const std::string& eventServerName,
                       const std::string& accountsFile, int threads, int fileLimit) {
    const std::vector<std::string> arguments{"--server-name",       serverName,
                                             "--event-server-name", eventServerName,
                                             "--accounts",          accountsFile,
                                             "--key-dir",           QvTest::ProductKeyDirectory(),
                                             "--threads",           std::to_string(threads)};
    if (!process.Start(Program("qvsso-server"), arguments, {}, fileLimit))
        return false;
    // The ready line carries the ports. When none comes within 30 seconds the text is empty,
    // sscanf fills no field and the start fails.
    const std::string ready = process.WaitForLine("ready ", 30000);
    if (std::sscanf(ready.c_str(), "request=127.0.0.1:%d event=127.0.0.1:%d", &requestPort, &eventPort) != 2)
        return false;
    return requestPort > 0 && eventPort > 0;
}

// The static local is initialised on the first call, so later calls return the same path without
// writing again.
const std::string& AccountsFile() {
    static const std::string path = QvTest::WriteAccountsFile(kUser, kPassword);
    return path;
}

// --- InProcessServerTest ---

void InProcessServerTest::SetUpTestSuite() {
    QvTest::EnsureCoreApplication();
    QvTest::ProductKeyDirectory();
    // The load is what is measured here, not the logging: only warnings and errors are kept.
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::WARN_LOG_LEVEL);
}

// The sign-in needs the accounts that Initialize loads from the file, so the order is fixed. A
// failure of either ends the set-up and the test body does not run.
void InProcessServerTest::SetUp() {
    std::string error;
    ASSERT_TRUE(WebServicesSimulator::Initialize(AccountsFile(), &error)) << error;
    ASSERT_TRUE(WebServicesSimulator::SignIn(Quorvane::Text::Utf8ToWide(kUser),
                                             Quorvane::Text::Utf8ToWide(kPassword)));
}

void InProcessServerTest::TearDown() {
    // The server goes first, so that it is not running while the library beneath it is reset. A
    // test that started no server has a null pointer here, and the reset does nothing.
    server.reset();
    WebServicesSimulator::Reset();
}

void InProcessServerTest::StartServer(int threads) {
    server = std::make_unique<Quorvane::SSO::SSOServer>(kServerName, kEventServerName, kProcessName);
    ASSERT_TRUE(server->Start(threads));
    // WaitFor runs no Qt events, so readiness has to come about without this thread's event loop.
    ASSERT_TRUE(WaitFor([this] { return server->IsReady(); }));
    requestPort = QvTest::WaitForRegisteredPort(kServerName);
    eventPort = QvTest::WaitForRegisteredPort(kEventServerName);
    ASSERT_NE(requestPort, 0);
    ASSERT_NE(eventPort, 0);
}

// Needs the port set by StartServer. EXPECT is used because ASSERT returns without a value and
// cannot stand in a function that returns one, so the product is handed back even when a check
// failed.
std::unique_ptr<QvTest::TestProduct> InProcessServerTest::Product(const std::string& name) {
    auto product = std::make_unique<QvTest::TestProduct>(name);
    EXPECT_TRUE(product->Connect(requestPort));
    const QvTest::Reply reply = QvTest::Pumped([&product] { return product->Handshake(); });
    EXPECT_TRUE(reply.result) << reply.frame.payload;
    return product;
}

std::vector<std::unique_ptr<QvTest::EventPoller>> InProcessServerTest::Pollers(int count) {
    // The capture is set up before the first connection, so that no connect message is missed.
    QvTest::LogCapture ipcLog("VeDEDIdaruv.Ipc", log4cplus::INFO_LOG_LEVEL);
    std::vector<std::unique_ptr<QvTest::EventPoller>> pollers;
    for (int i = 0; i < count; ++i) {
        pollers.push_back(std::make_unique<QvTest::EventPoller>());
        EXPECT_TRUE(pollers.back()->Connect(eventPort));
        EXPECT_TRUE(pollers.back()->SendPoll());
    }
    // For a count of 3 the text is ": Client connected. 3 client(s)". It names the total of
    // connected clients, so the match expects no other client on the event server. The full stop
    // and space before the number keep 3 from matching 13.
    const std::string accepted = ": Client connected. " + std::to_string(count) + " client(s)";
    EXPECT_TRUE(WaitFor([&] {
        for (const QvTest::LogRecord& record : ipcLog.Records()) {
            if (record.message.rfind("EventServer:", 0) == 0 &&
                record.message.find(accepted) != std::string::npos)
                return true;
        }
        return false;
    }));
    return pollers;
}

}  // namespace QvStress
