// Password input without echo, through termios on the controlling terminal.
#include "client/tool/PasswordInput.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace Quorvane {
namespace Client {

namespace {

// Restores the terminal's mode when the read ends, however it ends.
class EchoOff {
public:
    explicit EchoOff(int fd) : fd(fd) {
        // Without the current mode there would be nothing to restore, so echo is left alone when
        // it cannot be read.
        if (tcgetattr(fd, &saved) == 0) {
            termios quiet = saved;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            // With echo off, Enter would not move the cursor; ECHONL echoes just the line end, so
            // later output starts on a new line.
            quiet.c_lflag |= ECHONL;
            // TCSAFLUSH also discards input typed before the switch, which keeps it out of the
            // password.
            active = tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
        }
    }
    ~EchoOff() {
        if (active)
            tcsetattr(fd, TCSAFLUSH, &saved);
    }

private:
    int fd;
    termios saved{};
    bool active = false;
};

void StripLineEnd(std::string* line) {
    while (!line->empty() && (line->back() == '\n' || line->back() == '\r'))
        line->pop_back();
}

}  // namespace

bool ReadPassword(const std::string& prompt, std::string* password, std::string* error) {
    password->clear();
    if (!isatty(STDIN_FILENO)) {
        if (!std::getline(std::cin, *password)) {
            *error = "no password on standard input";
            return false;
        }
        StripLineEnd(password);
        return true;
    }
    std::fputs(prompt.c_str(), stderr);
    std::fflush(stderr);
    std::string line;
    {
        // The inner block ends the quiet mode right after the read, on the early return too.
        EchoOff quiet(STDIN_FILENO);
        if (!std::getline(std::cin, line)) {
            *error = "no password entered";
            return false;
        }
    }
    StripLineEnd(&line);
    // Swapping hands over the buffer without making another copy of the password.
    password->swap(line);
    return true;
}

}  // namespace Client
}  // namespace Quorvane
