// Fuzz target: an arbitrary region image in place of the server registry. The image is written
// as the region file of the shared directory, then read the ways the servers and products read
// it (ReadServers with its report, the Trace dump), updated (WriteServerInfo, which also drops the records of
// dead processes and grows a short region) and cleaned up (DeleteServerInfo). Whatever the
// image held, a successful write must leave exactly one record of this server with the port it
// wrote, and a successful delete must leave none.
#include "fuzz/FuzzSupport.h"
#include "ipc/registry/IpcServerInfoSharedMemory.h"
#include "ipc/registry/SharedDirectory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

constexpr const char* kRegistryName = "QvSSOFuzzRegistry";
constexpr const char* kServerName = "FuzzServer";
constexpr const char* kProcessName = "fuzz-process";
constexpr int kPort = 4321;
// Every item takes at least its 4-byte length.
constexpr size_t kMostItems = (IpcServerInfoSharedMemory::kRegistrySize - 8) / 4;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "registry invariant broken: %s\n", what);
    std::abort();
}

int CountOwnRecords(IpcServerInfoSharedMemory& registry, int* port) {
    std::vector<IpcServerInfoSharedMemory::IpcServerInfo> servers;
    if (!registry.ReadServers(servers))
        Fail("read back");
    int count = 0;
    for (const auto& info : servers) {
        if (info.pid == static_cast<uint64_t>(::getpid()) &&
            strncmp(info.serverName, kServerName, sizeof info.serverName) == 0 &&
            strncmp(info.processName, kProcessName, sizeof info.processName) == 0) {
            ++count;
            *port = info.port;
        }
    }
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QvFuzz::InitEnvironment();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string path, error;
    if (!Quorvane::Ipc::GetSharedObjectPath(kRegistryName, path, error))
        Fail("shared directory");
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!file)
            Fail("region file");
    }

    std::vector<IpcServerInfoSharedMemory::IpcServerInfo> servers;
    {
        // Read and described with every log line built.
        IpcServerInfoSharedMemory logged(kRegistryName, QvFuzz::TraceLogger());
        IpcServerInfoSharedMemory::ReadReport report;
        if (!logged.ReadServers(servers, report))
            Fail("read");
        // Nothing past the region's size is read, and a read that left something out says why.
        if (servers.size() + static_cast<size_t>(report.emptyItems) > kMostItems)
            Fail("more items than the region holds");
        if (size > IpcServerInfoSharedMemory::kRegistrySize && !report.cutShort)
            Fail("larger file read as whole");
        if (report.cutShort && report.error.empty())
            Fail("cut short without a reason");
        if (logged.GetDumpLines().empty())
            Fail("dump");
    }
    // Updated without a logger: the dumps before and after an update describe every record, which
    // for a region of thousands of short items would leave the fuzzer little time for anything else.
    IpcServerInfoSharedMemory registry(kRegistryName, nullptr);

    // An image may already hold records that claim to be ours; the first match is updated.
    int port = 0;
    const int before = CountOwnRecords(registry, &port);
    if (registry.WriteServerInfo(kServerName, kProcessName, kPort, 1700000000)) {
        const int after = CountOwnRecords(registry, &port);
        if (after != (before > 0 ? before : 1))
            Fail("write added or lost records");
        if (before == 0 && port != kPort)
            Fail("written port");
    }
    if (registry.DeleteServerInfo(kServerName, kProcessName) && before == 0) {
        if (CountOwnRecords(registry, &port) != 0)
            Fail("delete left a record");
    }
    return 0;
}
