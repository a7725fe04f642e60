/*
 * Runs the host program as a child whose standard output and error go to files in a temporary
 * directory, which tests poll by reading them again while it runs. Start sets the pid and clears
 * the reaped flag; signalling, waiting and the destructor all depend on that pair. Wait collects
 * the exit and remembers it, and both Running and RunHost go through it.
 */
#include "HostProcess.h"

#include "ChildProcess.h"
#include "TestEnvironment.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace QvHostTest {
namespace {

// A file that can't be opened gives an empty string, the same as one with nothing in it yet.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::string HostProgram() {
    return std::string(QVSSO_BINARY_DIR) + "/bin/qvsso-server";
}

HostProcess::~HostProcess() {
    // Once the child is reaped its pid may belong to another process, so it must not be signalled.
    if (pid > 0 && !reaped) {
        ::kill(pid, SIGKILL);
        Wait(std::chrono::seconds(10));
    }
}

bool HostProcess::Start(const std::vector<std::string>& arguments,
                        const std::map<std::string, std::string>& environment) {
    const std::string directory = QvTest::MakeTempDir("host-run");
    outputPath = directory + "/stdout.txt";
    errorPath = directory + "/stderr.txt";

    std::vector<std::string> envText = QvTest::EnvironmentWith(environment);
    std::vector<char*> envp = QvTest::ExecArray(envText);
    std::vector<std::string> argText = {HostProgram()};
    argText.insert(argText.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv = QvTest::ExecArray(argText);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        // posix_spawn may leave any value in pid when it fails; -1 keeps the other methods from
        // acting on it.
        pid = -1;
        return false;
    }
    reaped = false;
    return true;
}

std::string HostProcess::WaitForLine(const std::string& prefix, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::istringstream lines(Output());
        std::string line;
        while (std::getline(lines, line)) {
            if (line.rfind(prefix, 0) == 0 && !lines.eof())
                return line;
        }
        // Tested after reading, so even a zero timeout looks at the output once.
        if (std::chrono::steady_clock::now() >= deadline)
            return std::string();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string HostProcess::Output() const {
    return ReadFile(outputPath);
}

std::string HostProcess::ErrorOutput() const {
    return ReadFile(errorPath);
}

void HostProcess::Signal(int signalNumber) {
    if (pid > 0 && !reaped)
        ::kill(pid, signalNumber);
}

bool HostProcess::Running() {
    // This may reap the child; the status is kept, so a later Wait still returns it.
    return pid > 0 && Wait(std::chrono::milliseconds(0)) == -1;
}

int HostProcess::Wait(std::chrono::milliseconds timeout) {
    // An exit can be collected from the system just once, so later calls answer from the stored
    // status.
    if (reaped)
        return status;
    if (pid <= 0)
        return -1;
    status = QvTest::WaitForExit(pid, timeout);
    reaped = status != -1;
    return status;
}

RunResult RunHost(const std::vector<std::string>& arguments,
                  const std::map<std::string, std::string>& environment, std::chrono::milliseconds timeout) {
    RunResult result;
    HostProcess process;
    if (!process.Start(arguments, environment))
        return result;
    result.status = process.Wait(timeout);
    // result.status stays -1 after the kill, which tells the caller that the timeout was reached.
    if (result.status == -1) {
        process.Signal(SIGKILL);
        process.Wait(std::chrono::seconds(10));
    }
    result.out = process.Output();
    result.err = process.ErrorOutput();
    return result;
}

}  // namespace QvHostTest
