// Files the simulated library keeps beside its accounts file: the login state file (who is
// signed in, until when; no password, no token) and the installation key that encrypts
// configuration texts. Both are private to the user: written atomically with mode 0600, and
// read only when they are regular files of this user that nobody else can read or write.
// Pure file operations; callers serialise access to one path.
#pragma once

#include <cstdint>
#include <string>

namespace Quorvane {
namespace WebServices {
namespace Sim {

struct LoginState {
    std::wstring userName;  // empty: nobody signed in
    std::wstring domainKey;
    int64_t loginTime = 0;
    int64_t loginExpiry = 0;
    int server = 0;
};

// "<dir>/<stem>.login-state.json" and "<dir>/<stem>.installation-key" for "<dir>/<stem>.json".
std::string StateFilePathFor(const std::string& accountsFile);
std::string KeyFilePathFor(const std::string& accountsFile);

bool SaveLoginState(const std::string& path, const LoginState& state, std::string& error);
// False (with the reason) when the file is missing, unsafe or malformed.
bool LoadLoginState(const std::string& path, LoginState& state, std::string& error);

// Reads the 32-byte installation key, creating it with fresh random bytes when missing.
bool LoadOrCreateInstallationKey(const std::string& path, std::string& key, std::string& error);

// Atomic private write (temporary file 0600 in the same folder, fsync, rename).
bool WritePrivateFile(const std::string& path, const std::string& bytes, std::string& error);
// Removes "<path>.tmp.*" files of this user that an interrupted WritePrivateFile left behind.
void RemoveStaleTemporaryFiles(const std::string& path);
// Refuses symbolic links, other owners, access for group or others and files over `maxSize`.
bool ReadPrivateFile(const std::string& path, size_t maxSize, std::string& bytes, std::string& error);

}  // namespace Sim
}  // namespace WebServices
}  // namespace Quorvane
