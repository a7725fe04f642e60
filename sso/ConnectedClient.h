// One product session: who the product is, the key under which it is registered with the
// web-services library, and when it connected. Immutable once built, apart from the time of its
// last request (an atomic), and always held through shared_ptr (by the session table and by
// requests in flight), so any thread may read it, and note a request, without a lock.
#pragma once

#include <QString>

#include <atomic>
#include <cstdint>
#include <string>

class ConnectedClient {
public:
    ConnectedClient(std::string clientId, int64_t pid, std::string productName, std::string executableFile,
                    std::string clientVersion, std::string sessionId);

    // "stem:product:pid:session" (the stem is the executable's file name without its last
    // extension), naming the product in log lines. Made once, with the session: requests log it
    // twice each.
    const std::string& Describe() const { return description; }
    QString DescribeQ() const { return descriptionQ; }

    // The executable's file name up to its first dot.
    QString ExecutableBaseName() const;

    // Seconds since the epoch: when the session began, and when it last sent a request (the
    // hand-shake counts as its first).
    int64_t ConnectedSince() const { return connectedSince; }
    int64_t LastRequestTime() const { return lastRequestTime.load(); }
    void NoteRequest();
    // Orders sessions by their last use (the hand-shake or the latest request), finer than
    // LastRequestTime: a process-wide count that grows with every use.
    uint64_t LastUse() const { return lastUse.load(); }

    const std::string clientId;
    const int64_t pid;
    const std::string productName;
    const std::string executableFile;
    const std::string clientVersion;
    const std::string sessionId;

private:
    const std::string description;
    const QString descriptionQ;
    const int64_t connectedSince;
    std::atomic<int64_t> lastRequestTime;
    std::atomic<uint64_t> lastUse;
};

// The file name of `path` up to its first dot (what log lines call the executable's base name).
QString ExecutableBaseName(const std::string& path);
