/*
 * Start builds a private folder under /tmp, launches the server with arguments and environment
 * that point into it, and learns the two ports from the server's redirected standard output. The
 * readings go by `pid`, so they describe the server only between a successful Start and Stop.
 * Whoever reaps the child, Start after an early end or Stop, sets `pid` back to -1, which makes a
 * repeated Stop do nothing. The folder outlives Stop and goes with the object.
 */
#include "bench/e2e/HostLauncher.h"

#include "ProcessStats.h"

#include "crypto/KeyMaterial.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace QvLoad {
namespace {

// A file that is missing or still empty gives an empty string, so Start can call this repeatedly
// while the server is coming up.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Whether `program --help` names `option`: a baseline build may predate it.
bool ListsOption(const std::string& program, const std::string& option) {
    // The single quotes keep a path with spaces together as one word for the shell that popen
    // runs.
    FILE* help = ::popen(("'" + program + "' --help 2>/dev/null").c_str(), "r");
    if (!help)
        return false;
    std::string text;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), help)) > 0;)
        text.append(buffer, n);
    ::pclose(help);
    return text.find(option) != std::string::npos;
}

// Connections each server may hold: above the most any load case opens at once.
constexpr int kMaxConnections = 4096;

}  // namespace

// The server is stopped first so that it no longer writes into the folder being deleted. `root` is
// empty when Start never got as far as making one.
HostLauncher::~HostLauncher() {
    Stop();
    if (!root.empty()) {
        const std::string command = "rm -rf '" + root + "'";
        if (std::system(command.c_str()) != 0)
            std::fprintf(stderr, "qvsso-load: could not remove %s\n", root.c_str());
    }
}

bool HostLauncher::Start(const std::string& program, int threads, bool defaultLogging, std::string& error) {
    char pattern[] = "/tmp/qvsso-load-XXXXXX";
    if (!::mkdtemp(pattern)) {
        error = "cannot create a temporary folder";
        return false;
    }
    root = pattern;
    for (const char* sub : {"/common", "/home", "/runtime"})
        ::mkdir((root + sub).c_str(), 0700);
    keyDirectory = root + "/keys";
    if (!Quorvane::Crypto::GenerateKeyMaterial(keyDirectory, 1024, &error))
        return false;
    // The stream is a temporary: it is flushed and closed at the end of the statement, so the file
    // is complete before the server starts.
    const std::string accounts = root + "/accounts.json";
    std::ofstream(accounts)
        << "{\"users\":[{\"userName\":\"" << kUser << "\",\"password\":\"" << kPassword
        << "\",\"userId\":\"load-1\",\"email\":\"load@example.invalid\",\"firstName\":\"Load\","
           "\"lastName\":\"User\"}]}";

    // The server's own environment: the private folders replace the user's.
    std::vector<std::string> env;
    // `rfind(prefix, 0)` matches only at the start of the entry. The inherited values are dropped,
    // not just followed by new ones, since a lookup could find the earlier duplicate; other XDG_
    // variables could still lead to the user's own folders.
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind("QVSSO_", 0) != 0 && entry.rfind("HOME=", 0) != 0 && entry.rfind("XDG_", 0) != 0)
            env.push_back(entry);
    }
    env.push_back("QVSSO_COMMON_APPDATA=" + root + "/common");
    env.push_back("HOME=" + root + "/home");
    env.push_back("XDG_RUNTIME_DIR=" + root + "/runtime");
    // These pointers reach into the strings of `env`, which must not grow or change until
    // posix_spawn has returned. The same holds for `args` and `argv` below.
    std::vector<char*> envp;
    for (std::string& entry : env)
        envp.push_back(&entry[0]);
    envp.push_back(nullptr);
    std::vector<std::string> args = {program,    "--key-dir", keyDirectory, "--accounts",
                                     accounts,   "--threads", std::to_string(threads)};
    // Passed only to a program that knows it, so that an older build is not started with an option
    // it does not list.
    if (ListsOption(program, "--max-connections")) {
        args.push_back("--max-connections");
        args.push_back(std::to_string(kMaxConnections));
    }
    if (!defaultLogging) {
        // Warnings and errors only: the log is not what is measured.
        args.push_back("--log-config");
        args.push_back(root + "/log.properties");
        std::ofstream(root + "/log.properties") << "log4cplus.rootLogger=WARN, console\n"
                                                   "log4cplus.appender.console=log4cplus::ConsoleAppender\n"
                                                   "log4cplus.appender.console.logToStdErr=true\n";
    }
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);

    // A file, not a pipe: each round can read it again from the start, and the server cannot block
    // on a pipe that nobody drains.
    const std::string output = root + "/stdout";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (root + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // posix_spawn returns the error number itself instead of setting errno, so that value goes to
    // strerror. `pid` is reset on failure because its content is then unspecified.
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        pid = -1;
        error = "cannot start " + program + ": " + std::strerror(spawned);
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string text = ReadFile(output);
        // Both ports must be matched. If the line is caught before its event part is written,
        // sscanf gives 1 and the next round, 10 ms later, reads the file again.
        const size_t at = text.find("ready ");
        if (at != std::string::npos &&
            std::sscanf(text.c_str() + at, "ready request=127.0.0.1:%d event=127.0.0.1:%d", &requestPort,
                        &eventPort) == 2)
            return true;
        int status = 0;
        // With WNOHANG the call gives 0 while the child runs. Getting `pid` back means it has
        // ended and is now reaped, so the number must not be signalled any more.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            error = "the server ended: " + ReadFile(root + "/stderr");
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The process may still be running here; `pid` stays set so that Stop or the destructor ends
    // it.
    error = "no ready line from the server";
    return false;
}

void HostLauncher::Stop() {
    // The guard matters beyond saving work: kill with 0 or -1 would signal a whole process group
    // or every process the user may signal.
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    // Up to 1000 waits of 10 ms, about 10 seconds to end in an orderly way before SIGKILL.
    for (int i = 0; i < 1000; ++i) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

long HostLauncher::ResidentKb() const {
    return QvTest::ResidentKb(pid);
}

long HostLauncher::CpuTimeMs() const {
    return QvTest::CpuTimeMs(pid);
}

long HostLauncher::ContextSwitches() const {
    return QvTest::ContextSwitches(pid);
}

int HostLauncher::OpenDescriptors() const {
    return QvTest::OpenDescriptors(pid);
}

int HostLauncher::Threads() const {
    return QvTest::ThreadCount(pid);
}

}  // namespace QvLoad
