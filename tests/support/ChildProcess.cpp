/*
 * Starts a child process with its standard output, and on request its error output, on pipes that
 * the parent reads without blocking. Reads and waits work against a deadline, and output read past
 * the requested line stays in a buffer for the next read. The exit status is collected once and
 * then remembered, which also tells the other methods that the pid must no longer be signalled.
 * Starting again first stops the previous child and closes its pipes.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace QvTest {
namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as waiting without limit.
int RemainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Appends what `fd` has to `to`; false at end of file or on an error (the caller closes it).
bool Drain(int fd, std::string& to) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            to.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // An empty but open pipe reports EAGAIN and gives true. A read of 0 bytes is the end of
        // the stream and gives false.
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

void CloseFd(int& fd) {
    if (fd >= 0)
        ::close(fd);
    // With -1 a second close does nothing, so it cannot hit an unrelated file that has since been
    // given the same number.
    fd = -1;
}

}  // namespace

// Changes are laid over this process's environment. An empty value removes the variable, so {"A",
// ""} starts the child without A rather than with an empty A.
std::vector<std::string> EnvironmentWith(const std::map<std::string, std::string>& changes) {
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const size_t eq = text.find('=');
        if (eq != std::string::npos)
            variables[text.substr(0, eq)] = text.substr(eq + 1);
    }
    for (const auto& [name, value] : changes) {
        if (value.empty())
            variables.erase(name);
        else
            variables[name] = value;
    }
    std::vector<std::string> entries;
    for (const auto& [name, value] : variables)
        entries.push_back(name + "=" + value);
    return entries;
}

// The pointers lead into the given strings, which must outlive the result and stay unchanged while
// it is used. The closing null pointer is the end mark that the exec functions require.
std::vector<char*> ExecArray(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Exit code 3 gives 3 and death by SIGTERM (15) gives 143. A result of -1 means still running at
// the deadline or not waitable. A timeout of 0 makes a single check without sleeping.
int WaitForExit(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int raw = 0;
        const pid_t done = ::waitpid(pid, &raw, WNOHANG);
        if (done == pid)
            return WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : -1;
        if (done < 0 && errno != EINTR)
            return -1;
        if (Clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

ChildProcess::~ChildProcess() {
    Stop();
}

bool ChildProcess::Start(const std::vector<std::string>& argv, bool captureErrorOutput,
                         const std::map<std::string, std::string>& environment, std::string& error) {
    if (argv.empty()) {
        error = "no program to start";
        return false;
    }
    // Comes after the check for an empty argv, so a call without a program leaves a running child
    // untouched.
    Stop();
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    // Close-on-exec keeps the original pipe ends out of the started program, while the copies made
    // by dup2 below lose the flag and stay open there. A stray write end in another process would
    // hold back the end of the stream.
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || (captureErrorOutput && ::pipe2(errPipe, O_CLOEXEC) != 0)) {
        error = std::string("pipe: ") + std::strerror(errno);
        for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]})
            if (fd >= 0)
                ::close(fd);
        return false;
    }

    std::vector<std::string> argText = argv;
    std::vector<std::string> envText = EnvironmentWith(environment);
    std::vector<char*> args = ExecArray(argText);
    std::vector<char*> envp = ExecArray(envText);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    if (captureErrorOutput)
        posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    // A name without a slash is looked up in PATH. Errors come back as the return value, which is
    // why the message below uses rc and not errno.
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    // The parent gives up its write ends, otherwise reading would not reach the end of the stream
    // after the child exits.
    if (captureErrorOutput)
        ::close(errPipe[1]);
    if (rc != 0) {
        ::close(outPipe[0]);
        if (captureErrorOutput)
            ::close(errPipe[0]);
        pid = -1;
        error = "cannot start " + argv[0] + ": " + std::strerror(rc);
        return false;
    }
    outFd = outPipe[0];
    errFd = captureErrorOutput ? errPipe[0] : -1;
    // Drain reads until nothing is left and would hang on a blocking pipe. Only the parent's read
    // ends change, so the child's writes still block as usual.
    for (int fd : {outFd, errFd})
        if (fd >= 0)
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    reaped = false;
    status = -1;
    outBuffer.clear();
    return true;
}

// With "a\nb" buffered, the line is "a" and "b" stays for the next call. A last piece without a
// newline is not returned here, but ReadToEnd hands it over.
bool ChildProcess::ReadLine(std::string& line, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const size_t newline = outBuffer.find('\n');
        if (newline != std::string::npos) {
            line = outBuffer.substr(0, newline);
            outBuffer.erase(0, newline + 1);
            return true;
        }
        if (outFd < 0)
            return false;
        pollfd p{outFd, POLLIN, 0};
        const int ready = ::poll(&p, 1, RemainingMs(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        // At the end of the stream the loop still goes round once more, because the same drain may
        // have brought in a complete last line.
        if (!Drain(outFd, outBuffer))
            CloseFd(outFd);
    }
}

bool ChildProcess::ReadToEnd(std::string& output, std::string& errorOutput, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // Text left over by ReadLine comes first, which keeps the output in order. Both strings are
    // appended to, not replaced, and keep what arrived when the time runs out.
    output += outBuffer;
    outBuffer.clear();
    while (outFd >= 0 || errFd >= 0) {
        pollfd fds[2];
        nfds_t count = 0;
        // Both pipes are watched together, so a child that fills one of them is not stuck while
        // the parent waits on the other.
        for (int fd : {outFd, errFd})
            if (fd >= 0)
                fds[count++] = pollfd{fd, POLLIN, 0};
        const int ready = ::poll(fds, count, RemainingMs(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        if (outFd >= 0 && !Drain(outFd, output))
            CloseFd(outFd);
        if (errFd >= 0 && !Drain(errFd, errorOutput))
            CloseFd(errFd);
    }
    return true;
}

int ChildProcess::Wait(std::chrono::milliseconds timeout) {
    if (reaped)
        return status;
    if (pid <= 0)
        return -1;
    status = WaitForExit(pid, timeout);
    // A timeout leaves the child unreaped, so a later call can wait again.
    reaped = status != -1;
    return status;
}

// This check also collects a child that has ended, and a later Wait then returns the stored
// status.
bool ChildProcess::Running() {
    return pid > 0 && Wait(std::chrono::milliseconds(0)) == -1;
}

void ChildProcess::Stop(std::chrono::milliseconds grace) {
    if (pid > 0 && !reaped) {
        ::kill(pid, SIGTERM);
        // SIGKILL follows only when the child has outlived the grace period.
        if (Wait(grace) == -1) {
            ::kill(pid, SIGKILL);
            Wait(std::chrono::seconds(10));
        }
    }
    // Closed after the wait, so that a child still writing while it shuts down does not run into a
    // broken pipe.
    CloseOutputs();
}

void ChildProcess::CloseOutputs() {
    CloseFd(outFd);
    CloseFd(errFd);
}

}  // namespace QvTest
