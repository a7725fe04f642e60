// Helpers for the registry tests: a recording ILogger, a per-test common folder, raw access to
// the region file (to plant foreign or corrupted contents and to check the exact bytes), and
// forked child processes.
#pragma once

#include "ipc/registry/IpcServerInfoSharedMemory.h"
#include "shared/qvlog/ILogger.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace RegistryTest {

using Info = IpcServerInfoSharedMemory::IpcServerInfo;

constexpr const char* kRegistryName = "QvSSOIpcServers-v2";

struct LoggedLine {
    int level;
    std::string text;
};

// Keeps every message with its level code; safe from any thread.
class RecordingLogger : public Quorvane::Log::ILogger {
public:
    void LogFatal(const wchar_t* m) override { Add(Quorvane::Log::kLevelFatal, m); }
    void LogError(const wchar_t* m) override { Add(Quorvane::Log::kLevelError, m); }
    void LogWarn(const wchar_t* m) override { Add(Quorvane::Log::kLevelWarn, m); }
    void LogInfo(const wchar_t* m) override { Add(Quorvane::Log::kLevelInfo, m); }
    void LogDebug(const wchar_t* m) override { Add(Quorvane::Log::kLevelDebug, m); }
    void LogTrace(const wchar_t* m) override { Add(Quorvane::Log::kLevelTrace, m); }
    void LogDebugDev(const wchar_t* m) override { Add(Quorvane::Log::kLevelDebugDev, m); }
    void LogTest(const wchar_t* m) override { Add(Quorvane::Log::kLevelTest, m); }
    void LogPerf(const wchar_t* m) override { Add(Quorvane::Log::kLevelPerf, m); }
    void Log(const wchar_t* m, int level) override { Add(level, m); }
    bool IsEnabled(int) override { return true; }

    std::vector<LoggedLine> Lines() const;
    // Texts logged at `level` (any level when 0).
    std::vector<std::string> Texts(int level = 0) const;
    bool Contains(int level, const std::string& part) const;
    std::string All() const;
    void Clear();

private:
    void Add(int level, const wchar_t* message);
    mutable std::mutex mutex;
    std::vector<LoggedLine> lines;
};

// Points QVSSO_COMMON_APPDATA at a fresh folder and returns it.
std::string UseFreshCommonFolder(const std::string& hint);
// The shared directory for the current common folder (created); fails the test if unusable.
std::string SharedDir();
std::string RegionPath();

// A region image: format, count and items, to be written as the region file.
struct RawRegion {
    uint32_t format = 1;
    std::optional<int32_t> count;  // default: the number of items
    std::vector<std::vector<unsigned char>> items;
    size_t fileSize = IpcServerInfoSharedMemory::kRegistrySize;
};
void WriteRegionFile(const RawRegion& region);
std::vector<unsigned char> ReadRegionFile();
// Parses a region file image; `items` gets every item's bytes (lengths trusted: test data only).
void ParseRegion(const std::vector<unsigned char>& bytes, uint32_t& format, int32_t& count,
                 std::vector<std::vector<unsigned char>>& items);

Info MakeRecord(const std::string& serverName, const std::string& processName, int32_t port, uint64_t pid,
                const std::string& executable, int64_t lastRequestTime);
std::vector<unsigned char> RecordBytes(const Info& info);
Info RecordFrom(const std::vector<unsigned char>& bytes);
std::string FieldText(const char* field, size_t size);

// Forks a child that runs `body` and exits with its result (0..255). Returns the child's pid.
pid_t ForkChild(const std::function<int()>& body);
// Waits for the child and returns its exit status, or -1 if it did not exit normally.
int WaitChild(pid_t pid);

}  // namespace RegistryTest
