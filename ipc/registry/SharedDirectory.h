// The per-user, per-boot shared directory that holds the server registry region and its lock:
//   <common>/Quorvane/QvSSO/<user as uppercase hex of its UTF-8 bytes>/interprocess/<boot stamp>
// <common> follows the user, not the session's environment, so that a server started from a
// desktop and a product started from cron or ssh find the same registry: $QVSSO_COMMON_APPDATA
// when set (tests, deployments), else /run/user/<uid> when it is a directory of the user that
// nobody else may enter, else the per-user folder /tmp/qvsso-<uid> (decided on every call). The
// per-user temp folder is created 0700 and, on every open, must be a real directory of the user
// without group or other permission bits; every level below it is then private too, so that no
// other user can create a level first or move one away.
// The boot stamp comes from /proc/sys/kernel/random/boot_id (dashes removed, upper case;
// "default" when unreadable) and is computed once per process. The user directory and all below
// it are private (0700) and checked to be owned by the current user. Safe from any thread.
#pragma once

#include <string>

namespace Quorvane {
namespace Ipc {

// Builds the path, creates the missing directories, checks the user directory and removes what
// earlier boots left in the root. False with a readable `error` when the path is unusable.
bool GetSharedDirectory(std::string& path, std::string& error);

// As above; the empty string on failure.
std::string GetSharedDirectory();

// As GetSharedDirectory, but also returns an open descriptor of the shared directory (the caller
// closes it) through which its objects are opened without following symbolic links. -1 on
// failure, with the system error number in `errorCode` when one caused it (else 0).
int OpenSharedDirectory(std::string& path, std::string& error, int* errorCode = nullptr);

// Path of the named object `name` (e.g. "QvSSOIpcServers-v2") in the shared directory; the
// directory is prepared as by GetSharedDirectory. False with `error` on failure.
bool GetSharedObjectPath(const std::string& name, std::string& path, std::string& error);

// Parts of the path, exposed for the products' documentation and for tests.
std::string CommonFolder();  // the <common> part
// The choice CommonFolder() makes, on given inputs: `commonAppData` when not empty, else
// `runtimeFolder` when it is a directory owned by the current user without group or other
// permission bits, else `tempFolder`/TempFallbackName().
std::string CommonFolderFrom(const std::string& commonAppData, const std::string& runtimeFolder,
                             const std::string& tempFolder = "/tmp");
std::string TempFallbackName();  // "qvsso-<effective uid>"
// OpenSharedDirectory on given inputs instead of the environment, /run/user/<uid> and /tmp.
int OpenSharedDirectoryFrom(const std::string& commonAppData, const std::string& runtimeFolder,
                            const std::string& tempFolder, std::string& path, std::string& error,
                            int* errorCode = nullptr);
std::string UserRuntimeFolder();  // /run/user/<effective uid>
std::string UserComponent();      // uppercase hex of the user name's UTF-8
std::string UserComponentOf(const std::string& utf8UserName);
const std::string& BootStamp();                            // computed once per process
std::string BootStampFrom(const std::string& bootIdText);  // "default" for unusable text

}  // namespace Ipc
}  // namespace Quorvane
