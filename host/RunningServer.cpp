#include "host/RunningServer.h"

#include "ipc/registry/IpcServerInfoSharedMemory.h"
#include "ipc/registry/ProcessCheck.h"
#include "text/TextHelpers.h"

#include <strings.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace {

constexpr const char* kRegistryName = "QvSSOIpcServers-v2";

// The registry's fields are fixed-size and may lack a terminating zero.
std::string FieldText(const char* field, size_t size) {
    return std::string(field, ::strnlen(field, size));
}

}  // namespace

bool FindRunningServer(const std::string& serverName, const std::string& eventServerName, std::string& description) {
    IpcServerInfoSharedMemory registry(kRegistryName, nullptr);
    std::vector<IpcServerInfoSharedMemory::IpcServerInfo> servers;
    if (!registry.ReadServers(servers))
        return false;
    const uint64_t self = static_cast<uint64_t>(::getpid());
    // The request server's name first: the two servers of a host register in either order, and
    // the line should name the same one each time.
    for (const std::string* wanted : {&serverName, &eventServerName}) {
        for (const auto& info : servers) {
            const std::string name = FieldText(info.serverName, sizeof info.serverName);
            if (info.pid == self || ::strcasecmp(name.c_str(), wanted->c_str()) != 0)
                continue;
            const std::string executable = FieldText(info.executable, sizeof info.executable);
            uint32_t exitCode = 0;
            if (!Quorvane::Ipc::IsProcessAlive(info.pid, Quorvane::Text::Utf8ToWide(executable), exitCode))
                continue;
            description = name + " (process " + std::to_string(info.pid) + ", " + executable +
                          (info.port > 0 ? ", port " + std::to_string(info.port) : std::string()) + ")";
            return true;
        }
    }
    return false;
}
