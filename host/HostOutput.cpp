#include "host/HostOutput.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

int readyDescriptor = STDOUT_FILENO;

}  // namespace

void ReserveStandardOutput() {
    std::fflush(stdout);
    // Without a standard output there is no ready line to keep; descriptor 1 is still taken, so
    // that no file opened later becomes it.
    const int kept = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        if (kept >= 0)
            ::close(kept);
        return;
    }
    readyDescriptor = kept;
}

void WriteReadyLine(const std::string& line) {
    if (readyDescriptor < 0)
        return;
    const std::string text = line + "\n";
    WriteFully(readyDescriptor, text.data(), text.size());
}

bool WriteFully(int descriptor, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(descriptor, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}
