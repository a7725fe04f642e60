#include "bench/e2e/HostLauncher.h"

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

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

long StatusField(const std::string& path, const std::string& name) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, name.size() + 1, name + ":") == 0)
            return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
    }
    return 0;
}

// Number of entries of a /proc folder (its dot entries not counted).
int CountEntries(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir)
        return -1;
    int count = 0;
    while (dirent* entry = ::readdir(dir))
        count += entry->d_name[0] != '.' ? 1 : 0;
    ::closedir(dir);
    return count;
}

}  // namespace

HostLauncher::~HostLauncher() {
    Stop();
    if (!root.empty()) {
        const std::string command = "rm -rf '" + root + "'";
        if (std::system(command.c_str()) != 0)
            std::fprintf(stderr, "qvsso-load: could not remove %s\n", root.c_str());
    }
}

bool HostLauncher::Start(const std::string& program, int threads, std::string& error) {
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
    const std::string accounts = root + "/accounts.json";
    std::ofstream(accounts)
        << "{\"users\":[{\"userName\":\"" << kUser << "\",\"password\":\"" << kPassword
        << "\",\"userId\":\"load-1\",\"email\":\"load@example.invalid\",\"firstName\":\"Load\","
           "\"lastName\":\"User\"}]}";

    // The server's own environment: the private folders replace the user's.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind("QVSSO_", 0) != 0 && entry.rfind("HOME=", 0) != 0 && entry.rfind("XDG_", 0) != 0)
            env.push_back(entry);
    }
    env.push_back("QVSSO_COMMON_APPDATA=" + root + "/common");
    env.push_back("HOME=" + root + "/home");
    env.push_back("XDG_RUNTIME_DIR=" + root + "/runtime");
    std::vector<char*> envp;
    for (std::string& entry : env)
        envp.push_back(&entry[0]);
    envp.push_back(nullptr);
    std::vector<std::string> args = {program,
                                     "--key-dir",
                                     keyDirectory,
                                     "--accounts",
                                     accounts,
                                     "--threads",
                                     std::to_string(threads),
                                     "--log-config",
                                     root + "/log.properties"};
    // Warnings and errors only: the log is not what is measured.
    std::ofstream(root + "/log.properties") << "log4cplus.rootLogger=WARN, console\n"
                                               "log4cplus.appender.console=log4cplus::ConsoleAppender\n"
                                               "log4cplus.appender.console.logToStdErr=true\n";
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);

    const std::string output = root + "/stdout";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (root + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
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
        int eventPort = 0;
        const size_t at = text.find("ready ");
        if (at != std::string::npos &&
            std::sscanf(text.c_str() + at, "ready request=127.0.0.1:%d event=127.0.0.1:%d", &requestPort,
                        &eventPort) == 2)
            return true;
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            error = "the server ended: " + ReadFile(root + "/stderr");
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    error = "no ready line from the server";
    return false;
}

void HostLauncher::Stop() {
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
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
    return StatusField("/proc/" + std::to_string(pid) + "/status", "VmRSS");
}

long HostLauncher::CpuTimeMs() const {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long ticks = 0;
    // utime and stime are the 14th and 15th fields of the line; the first read here is the 3rd.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i >= 14)
            ticks += std::strtol(field.c_str(), nullptr, 10);
    }
    return ticks * 1000 / ::sysconf(_SC_CLK_TCK);
}

long HostLauncher::ContextSwitches() const {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (!dir)
        return -1;
    long total = 0;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string status = tasks + "/" + entry->d_name + "/status";
        total += StatusField(status, "voluntary_ctxt_switches") +
                 StatusField(status, "nonvoluntary_ctxt_switches");
    }
    ::closedir(dir);
    return total;
}

int HostLauncher::OpenDescriptors() const {
    return CountEntries("/proc/" + std::to_string(pid) + "/fd");
}

int HostLauncher::Threads() const {
    return CountEntries("/proc/" + std::to_string(pid) + "/task");
}

}  // namespace QvLoad
