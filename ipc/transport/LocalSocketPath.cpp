/*
 * Picks the folder for the sockets and turns a server name into a path inside it. The two steps
 * are separate: a caller passes the folder from the first to LocalSocketPathIn. Failures return
 * false with the output string left empty.
 */
#include "ipc/transport/LocalSocketPath.h"

#include "ipc/registry/SharedDirectory.h"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace Quorvane {
namespace Ipc {

namespace {

// A directory (not a link) of the effective user without group or other permission bits.
bool IsPrivateFolder(const std::string& path) {
    struct stat status {};
    // The emptiness test must precede path[0]. Mode 0750 & 077 leaves 050, so a folder open to its
    // group is rejected.
    return !path.empty() && path[0] == '/' && ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
           status.st_uid == ::geteuid() && (status.st_mode & 077) == 0;
}

}  // namespace

bool LocalSocketFolderFrom(const std::string& runtimeFolder, std::string* folder, std::string* error) {
    folder->clear();
    error->clear();
    if (IsPrivateFolder(runtimeFolder)) {
        *folder = runtimeFolder + (runtimeFolder.back() == '/' ? "qvsso" : "/qvsso");
        return true;
    }
    std::string shared;
    if (!GetSharedDirectory(shared, *error))
        return false;
    *folder = shared;
    return true;
}

bool LocalSocketFolder(std::string* folder, std::string* error) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // An unset variable becomes "", which IsPrivateFolder rejects, so the shared directory is
    // used.
    return LocalSocketFolderFrom(runtime != nullptr ? runtime : "", folder, error);
}

// "My App" becomes "my%20app.sock". '%' is itself escaped, as %25, so names that differ after case
// folding get different files.
std::string LocalSocketFileName(const std::string& serverName) {
    std::string name;
    for (const char c : serverName) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte >= 'A' && byte <= 'Z') {
            name += static_cast<char>(byte - 'A' + 'a');
        } else if ((byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte == '_' || byte == '-') {
            name += c;
        } else {
            // Room for '%', two hex digits and the NUL.
            char escaped[4];
            std::snprintf(escaped, sizeof(escaped), "%%%02X", byte);
            name += escaped;
        }
    }
    return name + ".sock";
}

bool FitsSocketAddress(const std::string& path) {
    // Strictly less, which leaves a byte for the NUL.
    return path.size() < sizeof(sockaddr_un::sun_path);
}

bool LocalSocketPathIn(const std::string& folder, const std::string& serverName, std::string* path,
                       std::string* error) {
    error->clear();
    *path = folder + "/" + LocalSocketFileName(serverName);
    if (!FitsSocketAddress(*path)) {
        *error = "the socket path " + *path + " is longer than a socket address holds";
        // Cleared only after the message has used it.
        path->clear();
        return false;
    }
    return true;
}

}  // namespace Ipc
}  // namespace Quorvane
