#include "host/ServerHost.h"

#include "host/HostLogging.h"
#include "host/HostOutput.h"
#include "host/ServiceNotifier.h"
#include "ipc/registry/IpcServerInfoSharedMemory.h"
#include "shared/qvlog/Logger.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QString>

#include <strings.h>
#include <cstdio>
#include <vector>

namespace {

constexpr const char* kRegistryName = "QvSSOIpcServers-v2";
constexpr int kReadyPollMs = 20;
constexpr int kIdlePollMs = 1000;
// A server that is not listening by then will not be: the host gives up.
constexpr std::chrono::seconds kReadyLimit(30);
constexpr unsigned int kNoIdleTime = 4294967295u;

void LogInfo(const QString& text) {
    Quorvane::Log::MainLogger().LogInfo(text.toStdWString().c_str());
}

void LogError(const QString& text) {
    Quorvane::Log::MainLogger().LogError(text.toStdWString().c_str());
}

// The port this process published under `serverName`, as a product finds it; 0 when absent.
int RegisteredPort(const std::vector<IpcServerInfoSharedMemory::IpcServerInfo>& servers,
                   const std::string& serverName) {
    const uint64_t pid = static_cast<uint64_t>(::getpid());
    for (const auto& info : servers) {
        if (info.pid == pid && info.port > 0 && ::strcasecmp(info.serverName, serverName.c_str()) == 0)
            return info.port;
    }
    return 0;
}

}  // namespace

ServerHost::ServerHost(const HostOptions& options, const std::string& logFile)
    : QObject(nullptr), options(options), logFile(logFile), idleExit(options.exitWhenIdleSeconds * 1000) {
    readyTimer.setInterval(kReadyPollMs);
    idleTimer.setInterval(kIdlePollMs);
    idleExitTimer.setSingleShot(true);
    idleExitTimer.setTimerType(Qt::PreciseTimer);
    connect(&readyTimer, &QTimer::timeout, this, [this] { CheckReady(); });
    connect(&idleTimer, &QTimer::timeout, this, [this] { CheckIdle(); });
    connect(&idleExitTimer, &QTimer::timeout, this, [this] { CheckIdle(); });
}

ServerHost::~ServerHost() {
    StopServer();
}

bool ServerHost::Start() {
    server = std::make_unique<Quorvane::SSO::SSOServer>(options.serverName, options.eventServerName,
                                                        options.processName);
    server->SetMaxRequestBytes(static_cast<unsigned long long>(options.maxRequestBytes));
    server->SetMaxConnections(static_cast<unsigned long long>(options.maxConnections));
    startTime = std::chrono::steady_clock::now();
    if (!server->Start(options.threads)) {
        LogError("The SSO server did not start");
        return false;
    }
    // Without a session bus the server runs on the loopback servers alone.
    dbus = std::make_unique<DBusService>(
        DBusService::BusName(options.serverName, HostOptions::kDefaultServerName));
    dbus->Start();
    readyTimer.start();
    idleTimer.start();
    return true;
}

void ServerHost::Quit(int status) {
    readyTimer.stop();
    idleTimer.stop();
    idleExitTimer.stop();
    QCoreApplication::exit(status);
}

void ServerHost::StopServer() {
    readyTimer.stop();
    idleTimer.stop();
    idleExitTimer.stop();
    // The bus name goes first, so that no call arrives at a server that is going; token calls
    // in progress end before the server does.
    if (dbus) {
        dbus->Stop();
        dbus.reset();
    }
    if (server) {
        NotifyServiceManager("STOPPING=1");
        LogInfo("Stopping the SSO server");
        server.reset();
        LogInfo("The SSO server has stopped");
    }
}

void ServerHost::CheckReady() {
    if (announced || !server)
        return;
    if (server->IsReady()) {
        // Both ports as a product finds them: the request server is ready, the event server
        // publishes its record when it listens.
        IpcServerInfoSharedMemory registry(kRegistryName, nullptr);
        std::vector<IpcServerInfoSharedMemory::IpcServerInfo> servers;
        IpcServerInfoSharedMemory::ReadReport report;
        if (registry.ReadServers(servers, report)) {
            const int requestPort = RegisteredPort(servers, options.serverName);
            const int eventPort = RegisteredPort(servers, options.eventServerName);
            if (requestPort > 0 && eventPort > 0) {
                announced = true;
                readyTimer.stop();
                // Products parse the line's start; the log's path, when known, is the rest of it.
                std::string line = "ready request=127.0.0.1:" + std::to_string(requestPort) +
                                   " event=127.0.0.1:" + std::to_string(eventPort);
                if (!logFile.empty())
                    line += " log=" + logFile;
                WriteReadyLine(line);
                NotifyServiceManager("READY=1");
                LogInfo(QString("The SSO server is ready: request server port %1, event server port %2")
                            .arg(requestPort)
                            .arg(eventPort));
                return;
            }
        } else {
            // The server listens, but no product can find it: waiting will not change that.
            LogError(QString("The SSO server cannot use its registry: %1")
                         .arg(QString::fromStdString(report.error)));
            // The region's path is known only when its lock could be taken.
            const std::string registry = report.path.empty() ? "" : " " + report.path;
            std::fprintf(stderr,
                         "qvsso-server: the server listens, but the server registry%s cannot be used: %s\n",
                         registry.c_str(), report.error.c_str());
            Quit(1);
            return;
        }
    }
    if (std::chrono::steady_clock::now() - startTime > kReadyLimit) {
        LogError("The SSO server did not become ready in time");
        std::fprintf(stderr, "qvsso-server: the server did not start listening within %lld seconds\n",
                     static_cast<long long>(kReadyLimit.count()));
        Quit(1);
    }
}

void ServerHost::CheckIdle() {
    FlushHostLog();
    if (!server)
        return;
    // Polled whatever the options: it also removes the sessions of products that have gone.
    const bool serverIdle = server->IsIdle();
    if (options.exitWhenIdleSeconds <= 0)
        return;
    const unsigned int serverIdleStart = serverIdle ? server->GetIdleStartTime() : kNoIdleTime;
    const unsigned int idleStart =
        dbus ? HostIdleStart(serverIdleStart, dbus->IsBusy(), dbus->LastActivityMs()) : serverIdleStart;
    const int64_t steadyMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    const int64_t remainingMs = idleExit.Observe(QDateTime::currentMSecsSinceEpoch(), steadyMs,
                                                 idleStart != kNoIdleTime, static_cast<int64_t>(idleStart));
    if (remainingMs == IdleExit::kNotIdle) {
        idleExitTimer.stop();
        return;
    }
    if (remainingMs <= 0) {
        const int64_t idleMs = options.exitWhenIdleSeconds * 1000 - remainingMs;
        LogInfo(QString("The SSO server has been idle for %1 ms; exiting").arg(idleMs));
        Quit(0);
        return;
    }
    // Reached before the next poll: look again at that moment rather than up to a second late.
    if (remainingMs < kIdlePollMs)
        idleExitTimer.start(static_cast<int>(remainingMs));
}
