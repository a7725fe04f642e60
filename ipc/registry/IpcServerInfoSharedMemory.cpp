/*
 * Keeps the list of running servers in a shared memory region by reading all items, changing the
 * list in memory and writing it back whole. An update holds one Writer from Read() to Write(),
 * drops the records of dead processes, and then looks for the record matching its own pid and both
 * names. Lookups and dumps go through a Reader and change nothing. Dump() is called outside the
 * Writer's block because it opens a Reader on the same descriptor. The mutex has to be recursive:
 * updates call Dump(), which locks it again, as does GetDumpLines().
 */
#include "ipc/registry/IpcServerInfoSharedMemory.h"

#include "ipc/registry/ProcessCheck.h"
#include "ipc/registry/SharedMemoryReader.h"
#include "ipc/registry/SharedMemoryWriter.h"
#include "shared/qvlog/LogFormat.h"
#include "text/TextHelpers.h"

#include <boost/algorithm/string/join.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/format.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <locale>
#include <utility>

#include <unistd.h>

namespace {

using Info = IpcServerInfoSharedMemory::IpcServerInfo;
using Reader = Quorvane::StdUtil::SharedMemoryReader<Info>;
using Writer = Quorvane::StdUtil::SharedMemoryWriter<Info>;
using Quorvane::StdUtil::SharedMemoryItem;
namespace Log = Quorvane::Log;

// Text of a record field: up to its first NUL, never past the field (a foreign record may
// lack the NUL).
template <size_t N>
std::string FieldText(const char (&field)[N]) {
    // A field filled to its last byte yields all N bytes instead of reading on into the next
    // field.
    return std::string(field, strnlen(field, N));
}

// Copies `text` into a NUL-terminated field of N bytes, cut at a UTF-8 character boundary when
// too long; the rest of the field is zeroed.
template <size_t N>
void SetField(char (&field)[N], const std::string& text) {
    std::memset(field, 0, N);
    // Text after an embedded NUL is dropped, since readers of the field would stop there anyway.
    size_t length = strnlen(text.data(), text.size());
    if (length > N - 1) {
        length = N - 1;
        // text[length] is the first byte left out. If it is a continuation byte, the cut would
        // split a character, so it moves back to that character's first byte. With N = 128 and a
        // two-byte character at 126 and 127, length goes from 127 to 126 and the whole character
        // is dropped.
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80)
            --length;
    }
    // At most N - 1 bytes are copied, so the zero from the memset above remains as terminator.
    std::memcpy(field, text.data(), length);
}

// The record of an item: its first 544 bytes, those a shorter item lacks zero. Records are
// copied in and out so that their bytes need no particular alignment.
Info LoadRecord(const SharedMemoryItem& item) {
    // An empty item gives an all-zero record, and so pid 0, which DeleteDeadServers() relies on.
    // Bytes of a longer item beyond the record are not looked at.
    Info info;
    std::memset(&info, 0, sizeof info);
    if (item.Length() > 0)
        std::memcpy(&info, item.Data(), std::min<size_t>(item.Length(), sizeof info));
    return info;
}

// A shorter item first gets its full 544 bytes (the writer pads it so anyway).
void StoreRecord(SharedMemoryItem& item, const Info& info) {
    // The new item does not take over the old bytes, so `info` must already hold whatever is to be
    // kept. A longer item keeps its bytes after the record.
    if (item.Length() < sizeof info)
        item = SharedMemoryItem(static_cast<uint32_t>(sizeof info));
    std::memcpy(item.Data(), &info, sizeof info);
}

// The classic locale folds ASCII letters only and does not depend on the program's global locale,
// so processes with different locales agree on a match. Other UTF-8 bytes must be equal.
bool NamesMatch(const std::string& a, const std::string& b) {
    return boost::algorithm::iequals(a, b, std::locale::classic());
}

// Formats in UTC: 86400 gives 1970-01-02T00:00:00Z, and a time never set (0) shows as
// 1970-01-01T00:00:00Z. The text is empty when the year does not fit into std::tm.
std::string TimeText(int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (!gmtime_r(&t, &tm))
        return std::string();
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%4d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buffer;
}

// Pruning and the process state shown in a dump both ask here, so the two use the same test.
bool IsAlive(uint64_t pid) {
    uint32_t exitCode = 0;
    return Quorvane::Ipc::IsProcessAlive(pid, std::wstring(), exitCode);
}

// The first item that is this process's record of `serverName` for `processName`.
int FindOwnRecord(IpcServerInfoSharedMemory::Items& items, const std::string& serverName,
                  const std::string& processName) {
    // The pid is part of the match, so a record that another process holds for the same server
    // name is neither updated nor deleted by this one.
    const uint64_t self = static_cast<uint64_t>(::getpid());
    for (size_t i = 0; i < items.size(); ++i) {
        const Info info = LoadRecord(items[i]);
        if (info.pid == self && NamesMatch(FieldText(info.serverName), serverName) &&
            NamesMatch(FieldText(info.processName), processName))
            return static_cast<int>(i);
    }
    return -1;
}

}  // namespace

// Before C++17, static constexpr members need these definitions once they are bound to a
// reference.
constexpr uint32_t IpcServerInfoSharedMemory::kRecordSize;
constexpr uint32_t IpcServerInfoSharedMemory::kRegistrySize;

// The descriptor takes its copy of the `logger` parameter before that is moved into the member.
// This works because `descriptor` is declared before `logger` in the class; swapping the
// declarations would hand the descriptor an empty pointer.
IpcServerInfoSharedMemory::IpcServerInfoSharedMemory(const std::string& registryName,
                                                     std::shared_ptr<Quorvane::Log::ILogger> logger)
    : descriptor(registryName, kRegistrySize, logger), logger(std::move(logger)) {}

IpcServerInfoSharedMemory::~IpcServerInfoSharedMemory() = default;

// Taking the mutex keeps the limit from changing in the middle of another thread's operation.
void IpcServerInfoSharedMemory::SetLockTimeLimit(std::chrono::milliseconds limit) {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    descriptor.SetLockTimeLimit(limit);
}

// The final 0 means that a record added without a port is stored with port 0, unknown.
bool IpcServerInfoSharedMemory::WriteServerInfo(const std::string& serverName, const std::string& processName,
                                                boost::optional<int> port,
                                                boost::optional<int64_t> lastRequestTime) {
    return UpdateServerInfo(serverName, processName, port, lastRequestTime, 0);
}

// Passing no port leaves an existing record's port alone: a record with port 5000 keeps it even if
// this is called with 5001. Only a record that has to be added takes `port`.
bool IpcServerInfoSharedMemory::RefreshLastRequestTime(const std::string& serverName,
                                                       const std::string& processName, int port,
                                                       int64_t lastRequestTime) {
    return UpdateServerInfo(serverName, processName, boost::none, lastRequestTime, port);
}

bool IpcServerInfoSharedMemory::UpdateServerInfo(const std::string& serverName,
                                                 const std::string& processName, boost::optional<int> port,
                                                 boost::optional<int64_t> lastRequestTime, int portIfAdded) {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    Dump("before writing");
    // Stays false when the writer could not open the region, so that case ends in the error log
    // below.
    bool success = false;
    {
        Writer writer(&descriptor);
        Items items;
        writer.Read(items);
        // Without the lock (or the region) nothing is changed: writing our record alone would
        // drop every other server's.
        if (writer.IsOpened()) {
            // Pruning shifts the items, so it has to come before the search: an index found
            // earlier could point at another server's record.
            DeleteDeadServers(items);
            const int found = FindOwnRecord(items, serverName, processName);
            if (found >= 0) {
                // The whole record is loaded and only the given fields change, so the executable
                // and any value not passed survive the update.
                Info info = LoadRecord(items[found]);
                if (port)
                    info.port = *port;
                if (lastRequestTime)
                    info.lastRequestTime = *lastRequestTime;
                info.pid = static_cast<uint64_t>(::getpid());
                StoreRecord(items[found], info);
            } else {
                Info info;
                // SetField() clears only the text fields; this also zeroes the padding, so no
                // leftover stack bytes get into the shared region.
                std::memset(&info, 0, sizeof info);
                info.size = kRecordSize;
                SetField(info.serverName, serverName);
                info.port = port ? *port : portIfAdded;
                info.pid = static_cast<uint64_t>(::getpid());
                SetField(info.processName, processName);
                SetField(info.executable, Quorvane::Ipc::CurrentExecutablePath());
                info.lastRequestTime = lastRequestTime ? *lastRequestTime : 0;
                SharedMemoryItem item(kRecordSize);
                StoreRecord(item, info);
                items.push_back(item);
            }
            // A partial write counts as failure: with four items in the list, a result of 3 gives
            // false.
            success = writer.Write(items) == static_cast<int>(items.size());
        }
    }
    // Values that were not given are left out of the log line instead of being shown as 0.
    const std::string portText = port ? (boost::format(", Port: %1%") % *port).str() : std::string();
    const std::string timeText = lastRequestTime ? (boost::format(", Last request time: %1% (%2%)") %
                                                    TimeText(*lastRequestTime) % *lastRequestTime)
                                                       .str()
                                                 : std::string();
    if (success)
        Log::LogUtf8(
            logger.get(), Log::kLevelInfo,
            (boost::format("Server info written to shared memory %1%. Process name: %2%, Server name: "
                           "%3%%4%%5%") %
             descriptor.MessageName() % processName % serverName % portText % timeText)
                .str());
    else
        Log::LogUtf8(
            logger.get(), Log::kLevelError,
            (boost::format("Failed to write server info to shared memory %1%. Process name: %2%, Server "
                           "name: %3%%4%%5%") %
             descriptor.MessageName() % processName % serverName % portText % timeText)
                .str());
    // By now the Writer is destroyed, so the dump reads the region afresh and shows what was
    // really stored.
    Dump("after writing");
    return success;
}

bool IpcServerInfoSharedMemory::DeleteServerInfo(const std::string& serverName,
                                                 const std::string& processName) {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    Dump("before deleting");
    // Remains true when this process has no matching record, which makes deleting twice harmless.
    bool result = true;
    {
        Writer writer(&descriptor);
        Items items;
        writer.Read(items);
        if (!writer.IsOpened()) {
            result = false;
            Log::LogUtf8(
                logger.get(), Log::kLevelError,
                (boost::format("Failed to delete server info in shared memory %1%. Process name: %2%, "
                               "Server name: %3%") %
                 descriptor.MessageName() % processName % serverName)
                    .str());
        } else {
            // As in an update, the pruning comes first because it moves items and would make the
            // index from the search stale.
            DeleteDeadServers(items);
            const int found = FindOwnRecord(items, serverName, processName);
            if (found >= 0) {
                // Read before the erase, after which the index no longer refers to this record;
                // the port is needed for the log line only.
                const int32_t recordedPort = LoadRecord(items[found]).port;
                items.erase(items.begin() + found);
                result = writer.Write(items) == static_cast<int>(items.size());
                if (result)
                    Log::LogUtf8(
                        logger.get(), Log::kLevelInfo,
                        (boost::format("Server info deleted in shared memory %1%. Process name: %2%, Server "
                                       "name: %3% Port: %4%") %
                         descriptor.MessageName() % processName % serverName % recordedPort)
                            .str());
                else
                    Log::LogUtf8(
                        logger.get(), Log::kLevelError,
                        (boost::format("Failed to delete server info in shared memory %1%. Process name: "
                                       "%2%, Server name: %3%") %
                         descriptor.MessageName() % processName % serverName)
                            .str());
            }
        }
    }
    Dump("after deleting");
    return result;
}

// Works on the list in memory only; the caller has to write it back. `kept` marks the slot for the
// next live record: with live A, dead B and live C, it stops at B, C is moved there, and the one
// slot left at the end is erased, giving 1.
int IpcServerInfoSharedMemory::DeleteDeadServers(Items& items) {
    // One pass that keeps the live records in order: a region holds up to 32766 (empty) items,
    // and erasing them one by one would move the rest of the list each time.
    const bool logInfo = Log::LogEnabled(logger.get(), Log::kLevelInfo);
    int withoutProcess = 0;
    auto kept = items.begin();
    for (auto it = items.begin(); it != items.end(); ++it) {
        // An empty item, or one whose pid is 0, names no process: junk, summed up in one line.
        const Info info = LoadRecord(*it);
        // This also catches an item too short to reach the pid: the field starts at byte 136, so
        // an item of 136 bytes loads it as 0.
        if (info.pid == 0) {
            ++withoutProcess;
            continue;
        }
        if (IsAlive(info.pid)) {
            // Until something has been dropped both iterators are equal, and moving an item onto
            // itself could empty it.
            if (kept != it)
                *kept = std::move(*it);
            ++kept;
            continue;
        }
        // Skips only the formatting of the message. The record is dropped all the same, because
        // `kept` has not moved past it.
        if (!logInfo)
            continue;
        Log::LogUtf8(
            logger.get(), Log::kLevelInfo,
            (boost::format("Deleting server info of dead process %1% in server info shared memory %2%: "
                           "Process name: %3%, Server name: %4%, Server executable: %5%, Port: %6%") %
             info.pid % descriptor.MessageName() % FieldText(info.processName) % FieldText(info.serverName) %
             FieldText(info.executable) % info.port)
                .str());
    }
    // Counted before the erase, which invalidates `kept`.
    const int removed = static_cast<int>(items.end() - kept);
    items.erase(kept, items.end());
    if (withoutProcess > 0 && logInfo)
        Log::LogUtf8(
            logger.get(), Log::kLevelInfo,
            (boost::format("Deleting %1% items without a process id in server info shared memory %2%") %
             withoutProcess % descriptor.MessageName())
                .str());
    return removed;
}

void IpcServerInfoSharedMemory::Dump(const std::string& context) {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    // Built only when it is logged: it reads the whole region once more.
    if (!Log::LogEnabled(logger.get(), Log::kLevelTrace))
        return;
    // The lines come from a Reader of their own, so the dump shows the region and not the list a
    // caller is working on.
    const std::vector<std::string> lines = GetDumpLines();
    Log::LogUtf8(logger.get(), Log::kLevelTrace,
                 (boost::format("Dump of Ipc server info shared memory %1% (context: %2%):\n%3%") %
                  descriptor.MessageName() % context % boost::algorithm::join(lines, "\n"))
                     .str());
}

std::vector<std::string> IpcServerInfoSharedMemory::GetDumpLines() {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    std::vector<std::string> lines;
    Reader reader(&descriptor);
    Items items;
    reader.Read(items);
    if (!reader.IsOpened() && items.empty()) {
        lines.push_back("Shared memory does not exist");
        return lines;
    }
    lines.push_back((boost::format("Shared memory size: %1% bytes") % reader.RegionSize()).str());
    lines.push_back((boost::format("Shared memory item count: %1%") % items.size()).str());
    lines.push_back(std::string());
    if (items.empty()) {
        lines.push_back("No items found in shared memory");
        return lines;
    }
    // No step in the loop header: each round handles a run of empty items or one record and sets
    // `end` just past it. For two empty items and a record, the first round prints "items 1 to 2"
    // and the second starts at index 2, printed as item 3. The exclusive `end` equals the
    // one-based number of the last item in the run.
    for (size_t i = 0; i < items.size();) {
        // A run of empty items is one line, however long.
        size_t end = i;
        while (end < items.size() && items[end].Length() == 0)
            ++end;
        if (end - i == 1) {
            lines.push_back((boost::format("Shared memory item %1%: empty") % (i + 1)).str());
        } else if (end > i) {
            lines.push_back((boost::format("Shared memory items %1% to %2%: empty") % (i + 1) % end).str());
        } else {
            lines.push_back((boost::format("Shared memory item %1%:") % (i + 1)).str());
            for (const auto& line : DescribeServerInfo(LoadRecord(items[i])))
                lines.push_back((boost::format("    %1%") % line).str());
            end = i + 1;
        }
        i = end;
    }
    return lines;
}

// The process state is looked up during the call, so the same record can be described as Running
// now and Dead later. FieldText() makes this usable for records whose texts lack their NUL.
std::vector<std::string> IpcServerInfoSharedMemory::DescribeServerInfo(const IpcServerInfo& info) {
    return {
        (boost::format("Process name: %1% (pid %2%)") % FieldText(info.processName) % info.pid).str(),
        (boost::format("Server name: %1%") % FieldText(info.serverName)).str(),
        (boost::format("Port: %1%") % info.port).str(),
        (boost::format("Executable: %1%") % FieldText(info.executable)).str(),
        (boost::format("Process state: %1%") % (IsAlive(info.pid) ? "Running" : "Dead")).str(),
        (boost::format("Last request time: %1% (%2%)") % TimeText(info.lastRequestTime) %
         info.lastRequestTime)
            .str(),
    };
}

// Without the report the caller cannot tell a complete list from one that was cut short.
bool IpcServerInfoSharedMemory::ReadServers(std::vector<IpcServerInfo>& servers) {
    ReadReport report;
    return ReadServers(servers, report);
}

// Nothing is pruned here: the list may hold records of processes that have ended, or non-empty
// items with pid 0, so callers must check the pid themselves.
bool IpcServerInfoSharedMemory::ReadServers(std::vector<IpcServerInfo>& servers, ReadReport& report) {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    servers.clear();
    report = ReadReport();
    // Drops errors of earlier operations on the shared descriptor, so that FirstError() below
    // belongs to this read.
    descriptor.ClearErrors();
    Reader reader(&descriptor);
    Items items;
    reader.Read(items);
    // Path and error are filled in before the early return, so a failed read can be explained too.
    report.path = reader.Path();
    report.error = descriptor.FirstError();
    // A region that does not exist yet is a success with no servers; any other failure to open
    // gives false.
    if (!reader.IsOpened())
        return reader.NotFound();
    // A read that was cut short still returns true with the records it got; only this flag and the
    // error reveal the gap.
    report.cutShort = reader.CutShort();
    for (const auto& item : items) {
        if (item.Length() == 0) {
            ++report.emptyItems;
            continue;
        }
        // A copy, so terminating the texts below does not alter the item. A text that fills its
        // field loses its last byte.
        Info info = LoadRecord(item);
        // Hand out texts that are terminated whatever the region held.
        info.serverName[sizeof info.serverName - 1] = '\0';
        info.processName[sizeof info.processName - 1] = '\0';
        info.executable[sizeof info.executable - 1] = '\0';
        servers.push_back(info);
    }
    return true;
}
