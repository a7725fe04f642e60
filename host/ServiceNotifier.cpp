/*
 * Sends one datagram to the Unix socket named in the environment, opening and closing a socket for
 * each call, so nothing is kept between notices.
 */
#include "host/ServiceNotifier.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

bool NotifyServiceManager(const std::string& state) {
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (!name || !*name)
        return false;
    const size_t length = std::strlen(name);
    sockaddr_un address{};
    // The name must be shorter than sun_path, which leaves a path its terminating zero.
    if (length >= sizeof(address.sun_path) || (name[0] != '/' && name[0] != '@'))
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name, length);
    if (name[0] == '@')
        address.sun_path[0] = '\0';  // abstract namespace
    // In an abstract name every counted byte is significant, so the length stops at the name's end
    // instead of covering the zero-filled rest.
    const socklen_t addressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);

    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&address), addressLength);
    ::close(fd);
    return sent == static_cast<ssize_t>(state.size());
}
