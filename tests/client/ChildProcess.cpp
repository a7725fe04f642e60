/*
 * Runs a program as a child process for tests, feeding its standard input through a pipe and
 * sending its output to files in a directory the caller names. Because the output goes to files,
 * the child does not block on a reader, and the text can be searched while it runs or read after
 * it ends. Start comes first; Wait then collects the exit status once and keeps it for later
 * calls.
 */
#include "ChildProcess.h"

#include "TestEnvironment.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace QvTest {

namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string WaitForLineIn(const std::string& path, const std::string& prefix,
                          std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::istringstream lines(ReadAll(path));
        std::string line;
        while (std::getline(lines, line)) {
            // getline sets eof when the text ends without a newline, so a line the child is still
            // writing is left for the next pass: "port 80" is not returned while "port 8080" is on
            // its way.
            if (line.rfind(prefix, 0) == 0 && !lines.eof())
                return line;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return std::string();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

ChildProcess::~ChildProcess() {
    if (Running()) {
        Signal(SIGKILL);
        Wait(std::chrono::seconds(5));
    }
    if (input >= 0)
        ::close(input);
}

bool ChildProcess::Start(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& directory, bool mergeError) {
    // A child that exits early must not take the test down through a write to its input.
    ::signal(SIGPIPE, SIG_IGN);
    outputPath = directory + "/stdout.txt";
    errorPath = mergeError ? outputPath : directory + "/stderr.txt";
    int pipeFds[2];
    // Close-on-exec keeps the pipe's write end out of the new program, which would otherwise hold
    // its own input open and never see its end. The dup2 copies below do not inherit the flag.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return false;
    const int out = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Sharing one descriptor shares the file offset, so merged streams do not overwrite each
    // other.
    const int err =
        mergeError ? out : ::open(errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<std::string> argvText;
    argvText.push_back(program);
    argvText.insert(argvText.end(), arguments.begin(), arguments.end());
    // These pointers refer into argvText, which must not change before execv.
    std::vector<char*> argv;
    for (std::string& a : argvText)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);

    pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeFds[0], STDIN_FILENO);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(pipeFds[0]);
    ::close(out);
    if (!mergeError)
        ::close(err);
    input = pipeFds[1];
    reaped = false;
    // False when fork fails (pid is -1). A program that cannot be executed still gives true here
    // and shows up as exit status 127.
    return pid > 0;
}

void ChildProcess::Write(const std::string& text) {
    if (input >= 0) {
        ssize_t written = ::write(input, text.data(), text.size());
        (void)written;
    }
}

void ChildProcess::CloseInput() {
    if (input >= 0)
        ::close(input);
    // Makes a second call, a later Write and the destructor skip the closed descriptor.
    input = -1;
}

std::string ChildProcess::WaitForLine(const std::string& prefix, std::chrono::milliseconds timeout) const {
    return WaitForLineIn(outputPath, prefix, timeout);
}

std::string ChildProcess::WaitForErrorLine(const std::string& prefix,
                                           std::chrono::milliseconds timeout) const {
    return WaitForLineIn(errorPath, prefix, timeout);
}

std::string ChildProcess::Output() const {
    return ReadAll(outputPath);
}

std::string ChildProcess::ErrorOutput() const {
    return ReadAll(errorPath);
}

void ChildProcess::Signal(int signal) {
    if (Running())
        ::kill(pid, signal);
}

int ChildProcess::Wait(std::chrono::milliseconds timeout) {
    if (pid <= 0)
        return -1;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!reaped) {
        int raw = 0;
        const pid_t done = ::waitpid(pid, &raw, WNOHANG);
        if (done == pid) {
            reaped = true;
            // An exit code of 3 gives 3; death by SIGKILL (9) gives 137.
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status;
}

RunResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                     const std::string& input, std::chrono::milliseconds timeout) {
    ChildProcess child;
    RunResult result;
    if (!child.Start(program, arguments, MakeTempDir("run")))
        return result;
    child.Write(input);
    // A program that reads to the end of its input would not exit without this, and Wait would
    // time out.
    child.CloseInput();
    result.status = child.Wait(timeout);
    result.out = child.Output();
    result.err = child.ErrorOutput();
    return result;
}

}  // namespace QvTest
