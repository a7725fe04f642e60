// The server registry as the servers use it: one 544-byte record per running server in the
// region "<registry name>" of the shared directory, each naming the process (name, id,
// executable), the server's name, its loopback TCP port and when it last served.
// Every operation reads and rewrites the region under its inter-process lock, so records of
// other processes are preserved; records of processes that no longer run are removed by every
// update. Threads: any thread may call any operation; `mutex` serialises the operations of one
// object, the inter-process lock serialises all objects and processes. Nothing throws.
#pragma once

#include "ipc/registry/SharedMemoryDescriptor.h"
#include "ipc/registry/SharedMemoryItem.h"
#include "shared/qvlog/ILogger.h"

#include <boost/optional.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class IpcServerInfoSharedMemory {
public:
    // One record, little-endian, as laid out in the region. Text fields are NUL-terminated
    // UTF-8; every byte after a text's NUL and the padding are zero.
    struct IpcServerInfo {
        uint32_t size;  // 544
        char serverName[128];
        int32_t port;  // 0 if unknown
        uint64_t pid;
        char processName[128];
        char executable[260];  // normalised absolute path of the executable
        uint8_t padding[4];
        int64_t lastRequestTime;  // seconds since 1970-01-01T00:00:00Z; 0 if never set
    };

    using Items = std::vector<Quorvane::StdUtil::SharedMemoryItem>;

    static constexpr uint32_t kRecordSize = 544;
    static constexpr uint32_t kRegistrySize = Quorvane::StdUtil::SharedMemoryDescriptor::kRegistrySize;

    // Describes the registry; opens nothing.
    IpcServerInfoSharedMemory(const std::string& registryName,
                              std::shared_ptr<Quorvane::Log::ILogger> logger);
    ~IpcServerInfoSharedMemory();
    IpcServerInfoSharedMemory(const IpcServerInfoSharedMemory&) = delete;
    IpcServerInfoSharedMemory& operator=(const IpcServerInfoSharedMemory&) = delete;

    // Adds or updates this process's record of `serverName` (names matched without regard to
    // case); `port` and `lastRequestTime` are changed only when given. True when every item
    // of the registry was written back.
    bool WriteServerInfo(const std::string& serverName, const std::string& processName,
                         boost::optional<int> port, boost::optional<int64_t> lastRequestTime);
    // The time refresh of a listening server: as WriteServerInfo with `lastRequestTime` and no
    // port, except that a record that has gone meanwhile (removed by another process, or the
    // region re-created) is added again with `port`, the port the server listens on.
    bool RefreshLastRequestTime(const std::string& serverName, const std::string& processName, int port,
                                int64_t lastRequestTime);
    // Removes this process's record of `serverName`. True also when there was none.
    bool DeleteServerInfo(const std::string& serverName, const std::string& processName);
    // Removes from `items` the records of processes that no longer run (one Info line each) and
    // the items that name no process (pid 0, empty items among them; one Info line for all);
    // returns how many.
    int DeleteDeadServers(Items& items);

    // Logs the whole registry at Trace (when a logger is present).
    void Dump(const std::string& context);
    std::vector<std::string> GetDumpLines();
    std::vector<std::string> DescribeServerInfo(const IpcServerInfo& info);

    // Reads all records (the first 544 bytes of every item, a shorter one padded with zeros;
    // empty items are no records) under the lock, for products and tools that look servers up.
    // True with an empty list when the region does not exist yet; false when it could not be
    // locked or opened (logged).
    bool ReadServers(std::vector<IpcServerInfo>& servers);

    // What a read found besides the records, for tools that explain the registry to people.
    struct ReadReport {
        std::string path;       // the region file read ("" when the shared directory is unusable)
        bool cutShort = false;  // part of the region was left out: see `error`
        int emptyItems = 0;     // items of length 0, which are not in `servers`
        std::string error;      // the read's first Error line: why it failed or was cut short
    };
    // As above, and fills `report`.
    bool ReadServers(std::vector<IpcServerInfo>& servers, ReadReport& report);

    // For tests: a shorter wait before a stuck inter-process lock is broken.
    void SetLockTimeLimit(std::chrono::milliseconds limit);

    const std::string& RegistryName() const { return descriptor.Name(); }

private:
    // WriteServerInfo, with the port a record that has to be added gets when none is given.
    bool UpdateServerInfo(const std::string& serverName, const std::string& processName,
                          boost::optional<int> port, boost::optional<int64_t> lastRequestTime,
                          int portIfAdded);

    std::recursive_mutex mutex;
    Quorvane::StdUtil::SharedMemoryDescriptor descriptor;
    std::shared_ptr<Quorvane::Log::ILogger> logger;
};

static_assert(sizeof(IpcServerInfoSharedMemory::IpcServerInfo) == 544, "registry record is 544 bytes");
static_assert(offsetof(IpcServerInfoSharedMemory::IpcServerInfo, size) == 0, "record layout");
static_assert(offsetof(IpcServerInfoSharedMemory::IpcServerInfo, serverName) == 4, "record layout");
static_assert(offsetof(IpcServerInfoSharedMemory::IpcServerInfo, port) == 132, "record layout");
static_assert(offsetof(IpcServerInfoSharedMemory::IpcServerInfo, pid) == 136, "record layout");
static_assert(offsetof(IpcServerInfoSharedMemory::IpcServerInfo, processName) == 144, "record layout");
static_assert(offsetof(IpcServerInfoSharedMemory::IpcServerInfo, executable) == 272, "record layout");
static_assert(offsetof(IpcServerInfoSharedMemory::IpcServerInfo, padding) == 532, "record layout");
static_assert(offsetof(IpcServerInfoSharedMemory::IpcServerInfo, lastRequestTime) == 536, "record layout");
