// Registry look-ups for products, on the registry library's reader and process check.
#include "client/ServerDirectory.h"

#include "ipc/registry/IpcServerInfoSharedMemory.h"
#include "ipc/registry/ProcessCheck.h"
#include "ipc/transport/LocalSocketPath.h"

#include <boost/algorithm/string/predicate.hpp>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace Quorvane {
namespace Client {

namespace {

// Name of the registry region every server of this system publishes its record in.
const char* const kRegistryName = "QvSSOIpcServers-v2";

// A NUL-terminated text field of at most `size` bytes (the terminator may be missing).
template <size_t N>
std::string FieldText(const char (&field)[N]) {
    const void* end = std::memchr(field, '\0', N);
    return std::string(field, end != nullptr ? static_cast<const char*>(end) - field : N);
}

// "the server registry <path>", or without the path when the shared directory was unusable.
std::string RegistryText(const std::string& path) {
    return "the server registry" + (path.empty() ? std::string() : " " + path);
}

// True when process `pid` runs as this process's effective user (the effective uid of its
// /proc status). A server of another user is nobody this product may talk to.
bool RunsAsThisUser(uint64_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 4, "Uid:") != 0)
            continue;
        std::istringstream fields(line.substr(4));
        unsigned long real = 0;
        unsigned long effective = 0;
        return static_cast<bool>(fields >> real >> effective) && effective == static_cast<unsigned long>(::geteuid());
    }
    return false;
}

}  // namespace

bool ReadServerRegistry(RegistryListing* listing, std::string* error) {
    *listing = RegistryListing();
    error->clear();
    std::vector<IpcServerInfoSharedMemory::IpcServerInfo> infos;
    IpcServerInfoSharedMemory::ReadReport report;
    // No logger: the read's error comes back in the report.
    const bool read = IpcServerInfoSharedMemory(kRegistryName, nullptr).ReadServers(infos, report);
    listing->path = report.path;
    if (!read) {
        *error = "cannot read " + RegistryText(report.path) +
                 (report.error.empty() ? std::string() : ": " + report.error);
        return false;
    }
    listing->junkItems = report.emptyItems;
    if (report.cutShort)
        listing->damage = report.error.empty() ? "part of it could not be read" : report.error;
    for (const auto& info : infos) {
        if (info.pid == 0 && info.serverName[0] == '\0') {
            ++listing->junkItems;
            continue;
        }
        ServerRecord record;
        record.serverName = FieldText(info.serverName);
        record.processName = FieldText(info.processName);
        record.executable = FieldText(info.executable);
        record.pid = info.pid;
        record.port = info.port;
        record.lastRequestTime = info.lastRequestTime;
        uint32_t exitCode = 0;
        record.alive = Quorvane::Ipc::IsProcessAlive(info.pid, std::wstring(), exitCode) && RunsAsThisUser(info.pid);
        listing->records.push_back(std::move(record));
    }
    return true;
}

bool ListServerRecords(std::vector<ServerRecord>* records, std::string* error) {
    RegistryListing listing;
    const bool read = ReadServerRegistry(&listing, error);
    *records = std::move(listing.records);
    return read;
}

bool FindLiveServer(const std::string& serverName, ServerRecord* record, std::string* error) {
    RegistryListing listing;
    if (!ReadServerRegistry(&listing, error))
        return false;
    const ServerRecord* best = nullptr;
    for (const ServerRecord& candidate : listing.records) {
        if (!candidate.alive || candidate.port <= 0 || candidate.port > 65535 ||
            !boost::algorithm::iequals(candidate.serverName, serverName))
            continue;
        if (best == nullptr || candidate.lastRequestTime > best->lastRequestTime)
            best = &candidate;
    }
    if (best == nullptr) {
        *error = "server '" + serverName + "' is not running (no live record in " +
                 RegistryText(listing.path) + ")";
        return false;
    }
    *record = *best;
    return true;
}

bool FindLocalSocket(const std::string& serverName, bool eventServer, std::string* path, bool* named) {
    path->clear();
    *named = false;
    const auto variable = [](const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr ? std::string(value) : std::string();
    };
    const std::string own = variable(eventServer ? Quorvane::Ipc::kEventSocketEnvironmentName
                                                 : Quorvane::Ipc::kSocketEnvironmentName);
    const std::string shared = variable(Quorvane::Ipc::kSocketEnvironmentName);
    struct stat status {};
    const bool sharedIsFolder = !shared.empty() && ::stat(shared.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
    std::string error;
    if (!own.empty() && !(own == shared && sharedIsFolder)) {
        *path = own;
        *named = true;
        return true;
    }
    if (sharedIsFolder) {
        *named = true;
        *path = shared + "/" + Quorvane::Ipc::LocalSocketFileName(serverName);
        return true;
    }
    std::string folder;
    if (!Quorvane::Ipc::LocalSocketFolder(&folder, &error) ||
        !Quorvane::Ipc::LocalSocketPathIn(folder, serverName, path, &error))
        return false;
    if (::lstat(path->c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) {
        path->clear();
        return false;
    }
    return true;
}

}  // namespace Client
}  // namespace Quorvane
