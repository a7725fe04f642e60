#include "sso/ConnectedClient.h"

#include <QFileInfo>
#include <boost/filesystem/path.hpp>
#include <boost/format.hpp>

#include <ctime>
#include <utility>

namespace {

// Only the last extension goes: "Tool.v2.exe", product "P", pid 42 and session "s" give
// "Tool.v2:P:42:s", whereas ExecutableBaseName gives "Tool".
std::string MakeDescription(const std::string& executableFile, const std::string& productName, int64_t pid,
                            const std::string& sessionId) {
    const std::string stem = boost::filesystem::path(executableFile).stem().string();
    return (boost::format("%1%:%2%:%3%:%4%") % stem % productName % pid % sessionId).str();
}

std::atomic<uint64_t> useCount{0};

}  // namespace

ConnectedClient::ConnectedClient(std::string clientId, int64_t pid, std::string productName,
                                 std::string executableFile, std::string clientVersion, std::string sessionId)
    : clientId(std::move(clientId)),
      pid(pid),
      productName(std::move(productName)),
      executableFile(std::move(executableFile)),
      clientVersion(std::move(clientVersion)),
      sessionId(std::move(sessionId)),
      description(MakeDescription(this->executableFile, this->productName, pid, this->sessionId)),
      descriptionQ(QString::fromStdString(description)),
      connectedSince(static_cast<int64_t>(std::time(nullptr))),
      lastRequestTime(connectedSince),
      lastUse(++useCount) {}

void ConnectedClient::NoteRequest() {
    lastRequestTime.store(static_cast<int64_t>(std::time(nullptr)));
    lastUse.store(++useCount);
}

QString ConnectedClient::ExecutableBaseName() const {
    // The leading `::` is needed: the member of the same name would hide the free function.
    return ::ExecutableBaseName(executableFile);
}

QString ExecutableBaseName(const std::string& path) {
    return QFileInfo(QString::fromStdString(path)).baseName();
}
