// Where the servers' UNIX stream sockets live and what they are called, for the server that
// creates them and the products that look for them. The folder is $XDG_RUNTIME_DIR/qvsso when
// $XDG_RUNTIME_DIR is a directory of the effective user that nobody else may enter (not a
// symbolic link), else the per-user shared directory of the server registry, which is private
// too. A socket is named after its server, case folded (server names are compared without
// regard to case), so a server started under another name has a socket of its own.
// Pure functions of the environment and the file system; any thread.
#pragma once

#include <string>

namespace Quorvane {
namespace Ipc {

// Names a socket (or a folder of sockets) that products use instead of looking for the server's
// own: one forwarded from another machine or mounted into a container.
constexpr const char* kSocketEnvironmentName = "QVSSO_SOCKET";
// The same for the event server, when QVSSO_SOCKET names the request server's socket.
constexpr const char* kEventSocketEnvironmentName = "QVSSO_EVENT_SOCKET";

// The folder of the sockets. False with a reason when neither place is usable. Does not create
// the "qvsso" folder.
bool LocalSocketFolder(std::string* folder, std::string* error);
// The choice LocalSocketFolder makes, given the runtime folder ($XDG_RUNTIME_DIR, may be empty).
bool LocalSocketFolderFrom(const std::string& runtimeFolder, std::string* folder, std::string* error);

// "<server name, lower case, bytes outside [a-z0-9_-] as %XX>.sock".
std::string LocalSocketFileName(const std::string& serverName);

// `folder`/LocalSocketFileName(`serverName`). False with a reason when the path does not fit in
// a socket address.
bool LocalSocketPathIn(const std::string& folder, const std::string& serverName, std::string* path,
                       std::string* error);

// True when `path` fits in a UNIX socket address.
bool FitsSocketAddress(const std::string& path);

}  // namespace Ipc
}  // namespace Quorvane
