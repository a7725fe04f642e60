// The host program under load: a private environment (shared directory, key directory with
// fresh 1024-bit key material, home, an accounts file with one user), qvsso-server started in
// it, its ready line read, and resource readings of the process from /proc. Main thread only.
#pragma once

#include <sys/types.h>

#include <string>

namespace QvLoad {

class HostLauncher {
public:
    static constexpr const char* kUser = "load-user";
    static constexpr const char* kPassword = "load-user-password";

    HostLauncher() = default;
    // Stops the server (SIGTERM, then SIGKILL) and removes the private folders.
    ~HostLauncher();
    HostLauncher(const HostLauncher&) = delete;
    HostLauncher& operator=(const HostLauncher&) = delete;

    // Prepares the environment and starts `program` with `threads` request handler threads,
    // logging Warn and above to standard error, or as the host does by default when
    // `defaultLogging`. False with a reason in `error`.
    bool Start(const std::string& program, int threads, bool defaultLogging, std::string& error);
    void Stop();

    int RequestPort() const { return requestPort; }
    int EventPort() const { return eventPort; }
    // The server's QVSSO_COMMON_APPDATA.
    std::string CommonFolder() const { return root + "/common"; }
    // The server's XDG_RUNTIME_DIR.
    std::string RuntimeFolder() const { return root + "/runtime"; }
    pid_t Pid() const { return pid; }
    const std::string& KeyDirectory() const { return keyDirectory; }

    // /proc readings of the server process.
    long ResidentKb() const;
    long CpuTimeMs() const;
    long ContextSwitches() const;  // voluntary and involuntary, summed over its threads
    int OpenDescriptors() const;
    int Threads() const;

private:
    std::string root;
    std::string keyDirectory;
    pid_t pid = -1;
    int requestPort = 0;
    int eventPort = 0;
};

}  // namespace QvLoad
