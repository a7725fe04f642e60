// Product sessions of the request manager: handshake and goodbye, the session table, session
// ids, the dead-product check and the handler-thread session requests.
#include "sso/RequestManager.h"

#include "ipc/registry/ProcessCheck.h"
#include "sso/ProtocolLog.h"
#include "sso/requests/BodyFields.h"
#include "text/TextHelpers.h"
#include "webservices/WebServicesPrivate.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

using Quorvane::SSO::BodyReader;
using Quorvane::WebServices::WebServicesPrivate;

namespace {

// Fills `out` from the kernel's random source (getrandom blocks only before the pool is first
// initialised at boot).
bool RandomBytes(void* out, size_t size) {
    auto* bytes = static_cast<unsigned char*>(out);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::getrandom(bytes + done, size - done, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool RequestManager::HandleHandshake(const Json::Value& body, Json::Value& response) {
    // Dead products are not looked for here: the kernel reports their exits, and the host's
    // periodic check covers the processes it cannot watch.
    Quorvane::Sync::MutexLock operations(sessionOperationsMutex);

    // A field of an unexpected type reads as missing.
    BodyReader reader(body, BodyReader::Mode::kLenient);
    const int64_t pid = reader.Int64("Pid");
    const std::string productName = reader.String("ProductName");
    const std::string executableFile = reader.String("ExecutableFile");
    const std::string clientVersion = reader.String("QvSSOClientVersion");

    LogInfoQ([&] {
        return QString("Handshake received from product %1:%2:%3, %4")
            .arg(QString::fromStdString(productName), ExecutableBaseName(executableFile), QString::number(pid),
                 QString::fromStdString(executableFile));
    });
    if (pid == 0 || productName.empty() || executableFile.empty()) {
        LogErrorQ("Handshake failed. Missing or blank parameters: pid, product name, or product exe file.");
        return false;
    }
    const std::string id = NewSessionId();
    if (id.empty())
        return false;
    LimitSessionsOfProcess(pid, executableFile);
    auto client = std::make_shared<ConnectedClient>(id, pid, productName, executableFile, clientVersion, id);
    response["SessionId"] = id;
    response["ServerVersion"] = kServerVersion;
    LogInfoQ([&] { return QString("Session id assigned for product %1").arg(client->DescribeQ()); });
    ClientConnected(client);
    return true;
}

bool RequestManager::HandleGoodbye(const std::shared_ptr<ConnectedClient>& client) {
    Quorvane::Sync::MutexLock operations(sessionOperationsMutex);
    LogInfoQ([&] { return QString("Goodbye received from product %1").arg(client->DescribeQ()); });
    ClientDisconnected(client);
    return true;
}

void RequestManager::ExecuteGoodbye(const std::shared_ptr<AsyncRequest>& request) {
    bool ended = false;
    {
        // Held across the look-up so that the handler thread's clean-up cannot end the same
        // session in between.
        Quorvane::Sync::MutexLock operations(sessionOperationsMutex);
        // Already ended (a second goodbye, a dead-product check or the handler thread's
        // clean-up after a time-out): answered at once rather than leave a waiting product to
        // time out.
        std::shared_ptr<ConnectedClient> client = FindSession(request->sessionId);
        ended = client && HandleGoodbye(client);
    }
    // Completed with no lock held: the completion may finish the request's dispatch.
    request->Complete(ended);
}

void RequestManager::FinishGoodbyeOnHandlerThread(const std::string& sessionId) {
    {
        Quorvane::Sync::MutexLock operations(sessionOperationsMutex);
        // The session is still there when the main thread has not run the goodbye yet (the
        // product did not wait, or the wait ran out). End it now, and tell the library, so that
        // it does not keep the client registered.
        std::shared_ptr<ConnectedClient> client = FindSession(sessionId);
        if (client) {
            ClientDisconnected(client);
        }
    }
    UpdateIdleStartTime();
}

void RequestManager::LimitSessionsOfProcess(int64_t pid, const std::string& executableFile) {
    std::shared_ptr<ConnectedClient> oldest;
    size_t held = 0;
    {
        Quorvane::Sync::MutexLock lock(sessionsMutex);
        const auto ids = sessionsOfProcess.find(pid);
        if (ids == sessionsOfProcess.end()) {
            return;
        }
        for (const std::string& id : ids->second) {
            const auto entry = sessions.find(id);
            if (entry == sessions.end()) {
                continue;
            }
            const std::shared_ptr<ConnectedClient>& client = entry->second;
            if (!client || client->executableFile != executableFile) {
                continue;
            }
            ++held;
            if (!oldest || client->LastUse() < oldest->LastUse()) {
                oldest = client;
            }
        }
    }
    if (held < kMaxSessionsPerProcess) {
        return;
    }
    LogWarnQ([&] {
        return QString("Ending session of product %1: its process holds %2 sessions, the most one process may "
                       "hold, and hand-shakes again")
            .arg(oldest->DescribeQ(), QString::number(held));
    });
    ClientDisconnected(oldest);
}

std::string RequestManager::NewSessionId() {
    // A session id is the only thing that ties a request to a product, so it must not be
    // guessable by another process: 63 random bits from the system's source, never 0, never an
    // id already in use. The text is still the decimal of a positive signed 64-bit integer.
    Quorvane::Sync::MutexLock lock(sessionsMutex);
    for (;;) {
        uint64_t bits = 0;
        if (!RandomBytes(&bits, sizeof bits)) {
            LogErrorQ("No random bytes for a session id");
            return std::string();
        }
        const int64_t id = static_cast<int64_t>(bits >> 1);
        if (id == 0)
            continue;
        std::string text = std::to_string(id);
        if (sessions.count(text) == 0)
            return text;
    }
}

bool RequestManager::ClientConnected(const std::shared_ptr<ConnectedClient>& client) {
    if (!client) {
        return false;
    }
    size_t count = 0;
    {
        Quorvane::Sync::MutexLock lock(sessionsMutex);
        sessions[client->sessionId] = client;
        sessionsOfProcess[client->pid].insert(client->sessionId);
        count = sessions.size();
        // In the table before the watch begins, so that an exit reported at once finds it. The
        // pidfd holds the process that has the pid now; the look at its executable afterwards
        // makes sure that this is the product (and not a later owner of a reused pid).
        if (!processCheck && exitWatcher.Watch(client->pid, client->sessionId) ==
                                 ProductExitWatcher::Outcome::kWatching) {
            if (ProductProcessRuns(*client)) {
                kernelWatched.insert(client->sessionId);
            } else {
                exitWatcher.Unwatch(client->pid, client->sessionId);
            }
        }
    }
    WebServicesPrivate::AddClient(QString::fromStdString(client->clientId), client->pid,
                                  QString::fromStdString(client->executableFile),
                                  QString::fromStdString(client->productName));
    LogInfoQ([&] {
        return QString("Client connected: %1. %2 client(s) connected currently.")
            .arg(client->DescribeQ(), QString::number(count));
    });
    return true;
}

bool RequestManager::ClientDisconnected(const std::shared_ptr<ConnectedClient>& client) {
    if (!client) {
        return false;
    }
    {
        Quorvane::Sync::MutexLock lock(sessionsMutex);
        WebServicesPrivate::RemoveClient(QString::fromStdString(client->clientId));
        sessions.erase(client->sessionId);
        const auto ids = sessionsOfProcess.find(client->pid);
        if (ids != sessionsOfProcess.end()) {
            ids->second.erase(client->sessionId);
            if (ids->second.empty()) {
                sessionsOfProcess.erase(ids);
            }
        }
        if (kernelWatched.erase(client->sessionId) > 0) {
            exitWatcher.Unwatch(client->pid, client->sessionId);
        }
        const size_t left = sessions.size();
        LogInfoQ([&] {
            return QString("Client disconnected: %1. %2 client(s) connected currently.")
                .arg(client->DescribeQ(), QString::number(left));
        });
    }
    // Idleness is counted from the moment the last session ends.
    UpdateIdleStartTime();
    return true;
}

void RequestManager::ProductExited(int64_t pid, const std::vector<std::string>& sessionIds) {
    Quorvane::Sync::MutexLock operations(sessionOperationsMutex);
    for (const std::string& id : sessionIds) {
        std::shared_ptr<ConnectedClient> client;
        {
            Quorvane::Sync::MutexLock lock(sessionsMutex);
            const auto it = sessions.find(id);
            // Ended meanwhile (a goodbye, a newer hand-shake of the same process).
            if (it == sessions.end() || it->second->pid != pid) {
                continue;
            }
            client = it->second;
            kernelWatched.erase(id);  // its watch is over already
        }
        LogInfoQ([&] { return QString("Removing dead product: %1").arg(client->DescribeQ()); });
        ClientDisconnected(client);
    }
}

size_t RequestManager::KernelWatchedSessionCount() {
    Quorvane::Sync::MutexLock lock(sessionsMutex);
    return kernelWatched.size();
}

bool RequestManager::CheckDeadProducts() {
    // Reading /proc for every session takes long with many of them: it runs on a copy of the
    // table without a lock, so that other products' requests never wait for it.
    std::vector<std::shared_ptr<ConnectedClient>> snapshot;
    {
        Quorvane::Sync::MutexLock lock(sessionsMutex);
        snapshot.reserve(sessions.size() - std::min(sessions.size(), kernelWatched.size()));
        for (const auto& entry : sessions) {
            if (entry.second && kernelWatched.count(entry.first) == 0) {
                snapshot.push_back(entry.second);
            }
        }
    }
    std::vector<std::shared_ptr<ConnectedClient>> dead;
    if (!snapshot.empty()) {
        LogDebugQ("Checking for dead products");
        for (const auto& client : snapshot) {
            const bool alive = processCheck ? processCheck(*client) : ProductProcessRuns(*client);
            if (!alive) {
                dead.push_back(client);
            }
        }
    }

    Quorvane::Sync::MutexLock operations(sessionOperationsMutex);
    {
        Quorvane::Sync::MutexLock lock(sessionsMutex);
        for (const auto& client : dead) {
            // Ended meanwhile (a goodbye, another check) or replaced: not this check's to remove.
            const auto it = sessions.find(client->sessionId);
            if (it == sessions.end() || it->second != client) {
                continue;
            }
            LogInfoQ([&] { return QString("Removing dead product: %1").arg(client->DescribeQ()); });
            ClientDisconnected(client);
        }
    }
    UpdateIdleStartTime();
    return true;
}

bool RequestManager::ProductProcessRuns(const ConnectedClient& client) {
    uint32_t exitCode = 0;
    return Quorvane::Ipc::IsProcessAlive(static_cast<uint64_t>(client.pid),
                                         Quorvane::Text::Utf8ToWide(client.executableFile), exitCode);
}

QString RequestManager::DescribeProduct(const std::string& sessionId, const std::string& productName) {
    std::shared_ptr<ConnectedClient> client = FindSession(sessionId);
    return client ? client->DescribeQ() : QString::fromStdString(productName);
}

std::shared_ptr<ConnectedClient> RequestManager::FindSession(const std::string& sessionId) {
    Quorvane::Sync::MutexLock lock(sessionsMutex);
    auto it = sessions.find(sessionId);
    return it == sessions.end() ? nullptr : it->second;
}

size_t RequestManager::SessionCount() {
    Quorvane::Sync::MutexLock lock(sessionsMutex);
    return sessions.size();
}

bool RequestManager::HandlePingSSOServer(Json::Value& response) {
    response["ServerPid"] = static_cast<Json::Int64>(getpid());
    response["ServerName"] = serverName;
    response["EventServerName"] = eventServerName;
    return true;
}

bool RequestManager::HandleGetClientInfo(Json::Value& response) {
    Quorvane::Sync::MutexLock lock(sessionsMutex);
    Json::Value instances(Json::arrayValue);
    for (const auto& entry : sessions) {
        if (!entry.second) {
            continue;
        }
        Json::Value instance(Json::objectValue);
        instance["Pid"] = static_cast<Json::Int64>(entry.second->pid);
        instance["ProductName"] = entry.second->productName;
        instance["ProductExeFile"] = entry.second->executableFile;
        instance["ConnectedSince"] = static_cast<Json::Int64>(entry.second->ConnectedSince());
        instance["LastRequestTime"] = static_cast<Json::Int64>(entry.second->LastRequestTime());
        instances.append(instance);
    }
    response["ProductInstanceInfo"]["NumProductInstances"] = static_cast<Json::UInt64>(instances.size());
    response["ProductInstanceInfo"]["ProductInstances"] = instances;
    Json::Value product(Json::objectValue);
    product["ProductName"] = "Old format is not supported";
    response["ProductInfo"]["Products"] = Json::Value(Json::arrayValue);
    response["ProductInfo"]["Products"].append(product);
    return true;
}

bool RequestManager::HandleFreezeSSOServerProcess() {
    LogWarnQ(
        "Freezing all the IPC handler threads in this SSO process. This SSO process won't respond to IPC "
        "messages "
        "anymore. It needs to be killed and restarted.");
    frozen.store(true);
    return true;
}
