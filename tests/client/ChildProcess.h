// A program started by a test: its standard output and error go to a file that the test reads,
// its standard input is a pipe the test may write to. Used by the test's main thread only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace QvTest {

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();  // kills a child that still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts `program` with `arguments`; standard output and error (apart or merged) go to
    // files in `directory`. False when the program cannot be started.
    bool Start(const std::string& program, const std::vector<std::string>& arguments,
               const std::string& directory, bool mergeError = false);

    // Writes to the child's standard input; CloseInput() sends end of input.
    void Write(const std::string& text);
    void CloseInput();

    // Waits until standard output holds a line that starts with `prefix`; returns it, or an
    // empty text after `timeout`.
    std::string WaitForLine(const std::string& prefix, std::chrono::milliseconds timeout) const;
    // The same on standard error (when it goes to a file of its own).
    std::string WaitForErrorLine(const std::string& prefix, std::chrono::milliseconds timeout) const;

    std::string Output() const;
    std::string ErrorOutput() const;

    // Sends `signal`; Wait() reaps the child and returns its exit status (128 + signal when it
    // was killed, -1 after `timeout`).
    void Signal(int signal);
    int Wait(std::chrono::milliseconds timeout);

    pid_t Pid() const { return pid; }
    bool Running() const { return pid > 0 && !reaped; }

private:
    pid_t pid = -1;
    int input = -1;
    bool reaped = false;
    int status = -1;
    std::string outputPath;
    std::string errorPath;
};

// Runs a program to its end (at most `timeout`) with `input` on its standard input.
struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};
RunResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                     const std::string& input = std::string(),
                     std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace QvTest
