/*
 * Carries signals out of handler context through a pipe: the handler writes the number as one
 * byte, the event loop wakes the notifier, and ReadPipe() emits Received for each byte. The pipe
 * is file-wide because a signal handler gets no object pointer.
 */
#include "host/SignalWatcher.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace {

// The write end is used by the handler only; both ends are non-blocking so that neither the
// handler nor the reader can hang.
int pipeFds[2] = {-1, -1};

void OnSignal(int signalNumber) {
    // write() may change errno, which the interrupted code could be about to read.
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] const ssize_t n = ::write(pipeFds[1], &byte, 1);
    errno = savedErrno;
}

}  // namespace

SignalWatcher::SignalWatcher() {
    if (::pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC) != 0) {
        pipeFds[0] = pipeFds[1] = -1;
        return;
    }
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGINT, &action, nullptr) != 0 || ::sigaction(SIGTERM, &action, nullptr) != 0)
        return;
    notifier = std::make_unique<QSocketNotifier>(pipeFds[0], QSocketNotifier::Read);
    connect(notifier.get(), &QSocketNotifier::activated, this, [this] { ReadPipe(); });
}

SignalWatcher::~SignalWatcher() {
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    // Both signals are back to their defaults by now, so no new one starts the handler while the
    // pipe goes away; the notifier goes before its descriptor is closed.
    notifier.reset();
    for (int& fd : pipeFds) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

void SignalWatcher::ReadPipe() {
    unsigned char bytes[16];
    for (;;) {
        const ssize_t n = ::read(pipeFds[0], bytes, sizeof(bytes));
        // An empty pipe gives -1 here because the read end is non-blocking, which ends the loop.
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; ++i)
            emit Received(bytes[i]);
    }
}
