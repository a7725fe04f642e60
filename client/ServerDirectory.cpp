// Registry look-ups for products, on the registry library's reader and process check.
#include "client/ServerDirectory.h"

#include "ipc/registry/IpcServerInfoSharedMemory.h"
#include "ipc/registry/ProcessCheck.h"
#include "text/TextHelpers.h"

#include <boost/algorithm/string/predicate.hpp>

#include <cstring>
#include <memory>
#include <mutex>

namespace Quorvane {
namespace Client {

namespace {

// Name of the registry region every server of this system publishes its record in.
const char* const kRegistryName = "QvSSOIpcServers-v2";

// Keeps the registry library's error lines, so a failed read can say why; drops the rest.
class ErrorKeeper : public Quorvane::Log::ILogger {
public:
    void LogFatal(const wchar_t* message) override { Keep(message); }
    void LogError(const wchar_t* message) override { Keep(message); }
    void LogWarn(const wchar_t*) override {}
    void LogInfo(const wchar_t*) override {}
    void LogDebug(const wchar_t*) override {}
    void LogTrace(const wchar_t*) override {}
    void LogDebugDev(const wchar_t*) override {}
    void LogTest(const wchar_t*) override {}
    void LogPerf(const wchar_t*) override {}
    void Log(const wchar_t* message, int level) override {
        if (level == Quorvane::Log::kLevelFatal || level == Quorvane::Log::kLevelError)
            Keep(message);
    }
    bool IsEnabled(int level) override {
        return level == Quorvane::Log::kLevelFatal || level == Quorvane::Log::kLevelError;
    }

    std::string LastError() {
        std::lock_guard<std::mutex> lock(mutex);
        return last;
    }

private:
    void Keep(const wchar_t* message) {
        std::lock_guard<std::mutex> lock(mutex);
        last = Quorvane::Text::WideToUtf8(message != nullptr ? message : L"");
    }
    std::mutex mutex;
    std::string last;
};

// A NUL-terminated text field of at most `size` bytes (the terminator may be missing).
template <size_t N>
std::string FieldText(const char (&field)[N]) {
    const void* end = std::memchr(field, '\0', N);
    return std::string(field, end != nullptr ? static_cast<const char*>(end) - field : N);
}

}  // namespace

bool ListServerRecords(std::vector<ServerRecord>* records, std::string* error) {
    records->clear();
    error->clear();
    auto keeper = std::make_shared<ErrorKeeper>();
    std::vector<IpcServerInfoSharedMemory::IpcServerInfo> infos;
    {
        IpcServerInfoSharedMemory registry(kRegistryName, keeper);
        if (!registry.ReadServers(infos)) {
            const std::string reason = keeper->LastError();
            *error = "cannot read the server registry" + (reason.empty() ? std::string() : ": " + reason);
            return false;
        }
    }
    for (const auto& info : infos) {
        ServerRecord record;
        record.serverName = FieldText(info.serverName);
        record.processName = FieldText(info.processName);
        record.executable = FieldText(info.executable);
        record.pid = info.pid;
        record.port = info.port;
        record.lastRequestTime = info.lastRequestTime;
        uint32_t exitCode = 0;
        record.alive = Quorvane::Ipc::IsProcessAlive(info.pid, std::wstring(), exitCode);
        records->push_back(std::move(record));
    }
    return true;
}

bool FindLiveServer(const std::string& serverName, ServerRecord* record, std::string* error) {
    std::vector<ServerRecord> records;
    if (!ListServerRecords(&records, error))
        return false;
    const ServerRecord* best = nullptr;
    for (const ServerRecord& candidate : records) {
        if (!candidate.alive || candidate.port <= 0 || candidate.port > 65535 ||
            !boost::algorithm::iequals(candidate.serverName, serverName))
            continue;
        if (best == nullptr || candidate.lastRequestTime > best->lastRequestTime)
            best = &candidate;
    }
    if (best == nullptr) {
        *error = "server '" + serverName + "' is not running (no live record in the server registry)";
        return false;
    }
    *record = *best;
    return true;
}

}  // namespace Client
}  // namespace Quorvane
