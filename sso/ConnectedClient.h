// One product session: who the product is and the key under which it is registered with the
// web-services library. Immutable once built and always held through shared_ptr (by the session
// table and by requests in flight), so any thread may read it without a lock.
#pragma once

#include <QString>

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

    const std::string clientId;
    const int64_t pid;
    const std::string productName;
    const std::string executableFile;
    const std::string clientVersion;
    const std::string sessionId;

private:
    const std::string description;
    const QString descriptionQ;
};

// The file name of `path` up to its first dot (what log lines call the executable's base name).
QString ExecutableBaseName(const std::string& path);
