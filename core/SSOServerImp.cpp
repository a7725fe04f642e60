#include "core/SSOServerImp.h"

#include "core/RequestHandler.h"
#include "ipc/transport/TcpEventServer.h"
#include "ipc/transport/LocalSocketPath.h"
#include "ipc/transport/TcpServer.h"
#include "shared/qvlog/ILogger.h"
#include "shared/qvlog/Logger.h"
#include "shared/qvlog/LoggerWrapper.h"
#include "sso/RequestManager.h"
#include "text/TextHelpers.h"
#include "webservices/WebServicesManager.h"

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <exception>
#include <locale>

using Quorvane::Log::kLevelError;
using Quorvane::Log::kLevelInfo;
using Quorvane::WebServices::IWebServicesObserver;
using Quorvane::WebServices::WebServicesManager;

namespace {

// The facade's own lines go to the main logger; the text is built only when the level is on.
void LogMain(int level, const QString& text) {
    Quorvane::Log::Logger& logger = Quorvane::Log::MainLogger();
    if (!logger.IsEnabled(level))
        return;
    logger.Log(text.toStdWString().c_str(), level);
}

// QDateTime::toTime_t without the deprecated call: seconds since 1970 for times from
// 1970-01-01T00:00:00 to 2106-02-07T06:28:14 UTC, 4294967295 for a null time or any other.
unsigned int ToTimeT(const QDateTime& time) {
    constexpr unsigned int kInvalid = 4294967295u;
    if (!time.isValid())
        return kInvalid;
    const qint64 seconds = time.toSecsSinceEpoch();
    // Compared in 64 bits, before the cast: 4294967296 would otherwise wrap to 0 and read as 1970.
    // The value 4294967295 itself is refused because it is the marker for "no time".
    if (seconds < 0 || seconds >= static_cast<qint64>(kInvalid))
        return kInvalid;
    return static_cast<unsigned int>(seconds);
}

// libstdc++ fills the narrow() cache of std::ctype<char> lazily, an entry at a time, from
// whichever thread asks first; Boost.Format asks from the servers' threads, which start
// together. Filled here, before they exist, the cache is only read by them.
void FillNarrowCache() {
    // The facet is owned by the global locale, so the reference outlives the temporary std::locale
    // object.
    const std::ctype<char>& ctype = std::use_facet<std::ctype<char>>(std::locale());
    for (int c = 0; c < 256; ++c)
        ctype.narrow(static_cast<char>(c), '\0');
}

std::shared_ptr<Quorvane::Log::ILogger> MakeTransportLogger() {
    return std::make_shared<Quorvane::Log::LoggerWrapper>(
        std::make_shared<Quorvane::Log::Logger>(Quorvane::Log::kTransportLoggerName));
}

}  // namespace

SSOServerImp::SSOServerImp(const std::string& serverName, const std::string& eventServerName,
                           const std::string& processName)
    : QObject(nullptr), processName(processName), serverName(serverName), eventServerName(eventServerName) {
    FillNarrowCache();
    const std::shared_ptr<Quorvane::Log::ILogger> transportLogger = MakeTransportLogger();
    // Both servers exist from construction on, so the setters, IsReady and the destructor use them
    // without a null check. Only requestManager can be null, until Start sets it. The two share
    // one logger and one registry name.
    requestServer = std::make_shared<Quorvane::Ipc::TcpServer>(kRegistryName, transportLogger);
    eventServer = std::make_shared<Quorvane::Ipc::TcpEventServer>(kRegistryName, transportLogger);
}

SSOServerImp::~SSOServerImp() {
    // Handler threads may be waiting for main-thread requests: release them before the stop
    // below joins those threads.
    if (requestManager)
        requestManager->Shutdown();
    // Unregistered while the event server still exists, because a notification posts to it through
    // this object. The instance is asked for only while the library is initialised, as the host
    // may have ended it already or never started it.
    if (WebServicesManager::IsInitialized())
        WebServicesManager::GetInstance()->RemoveObserver(static_cast<IWebServicesObserver*>(this));
    requestServer->Stop();
    eventServer->Stop();
    // Drops this object's share only after Stop, when handler threads no longer call into the
    // manager.
    requestManager.reset();
    eventServer.reset();
    requestServer.reset();
}

bool SSOServerImp::Start(int connectionThreads) {
    // Registered before any check, so the observer stays registered even when Start fails.
    WebServicesManager::GetInstance()->AddObserver(static_cast<IWebServicesObserver*>(this));

    if (serverName.empty()) {
        LogMain(kLevelError, "Failed to start SSO IPC server. Server name is blank.");
        return false;
    }
    if (eventServerName.empty()) {
        LogMain(kLevelError, "Failed to start SSO IPC server. Event server name is blank.");
        return false;
    }
    if (requestManager) {
        // A second Start would put a second manager beside the one the running server uses.
        LogMain(kLevelError, "Failed to start SSO IPC server. The server is already started.");
        return false;
    }

    requestManager = std::make_shared<RequestManager>(serverName, eventServerName);
    auto handler = std::make_shared<RequestHandler>(requestManager);
    SetUpLocalSockets();

    bool requestServerStarted = false;
    try {
        requestServerStarted = requestServer->Start(serverName, processName, handler, connectionThreads, 0);
    } catch (const std::exception& e) {
        LogMain(kLevelError, QString("Failed to start SSO IPC server. Error: %1").arg(e.what()));
    }
    // The event server is started even when the request server failed.
    bool eventServerStarted = false;
    try {
        eventServerStarted = eventServer->Start(eventServerName, processName, nullptr);
    } catch (const std::exception& e) {
        LogMain(kLevelError, QString("Failed to start SSO IPC event server. Error: %1").arg(e.what()));
    }
    return requestServerStarted && eventServerStarted;
}

void SSOServerImp::SetUpLocalSockets() {
    std::string folder;
    std::string error;
    std::string requestPath;
    std::string eventPath;
    if (!Quorvane::Ipc::LocalSocketFolder(&folder, &error) ||
        !Quorvane::Ipc::LocalSocketPathIn(folder, serverName, &requestPath, &error) ||
        !Quorvane::Ipc::LocalSocketPathIn(folder, eventServerName, &eventPath, &error)) {
        LogMain(Quorvane::Log::kLevelWarn, QString("No local sockets: %1").arg(QString::fromStdString(error)));
        return;
    }
    if (Quorvane::Ipc::LocalSocketFileName(serverName) == Quorvane::Ipc::LocalSocketFileName(eventServerName)) {
        LogMain(Quorvane::Log::kLevelWarn, "No local sockets: the request and event server names give the same socket name");
        return;
    }
    requestServer->SetLocalSocket(requestPath, std::make_shared<RequestHandler>(requestManager, true));
    eventServer->SetLocalSocket(eventPath);
}

// Goes to the request server alone, since the limit concerns request payloads.
void SSOServerImp::SetMaxRequestBytes(unsigned long long bytes) {
    requestServer->SetMaxRequestBytes(bytes);
}

// Each server applies the limit to its own connections: 100 allows 100 on the request server and
// another 100 on the event server.
void SSOServerImp::SetMaxConnections(unsigned long long connections) {
    requestServer->SetMaxConnections(connections);
    eventServer->SetMaxConnections(connections);
}

// Says nothing about the event server, whose failure to start shows in the result of Start.
bool SSOServerImp::IsReady() const {
    return requestServer->IsReady();
}

bool SSOServerImp::IsIdle() const {
    // A server that was never started must not look idle, or a polling host could take it for one
    // to shut down.
    if (!requestManager)
        return false;
    // Removes the sessions of dead products and stamps or clears the idle start time.
    requestManager->CheckDeadProducts();
    return requestManager->IsIdle();
}

unsigned int SSOServerImp::GetIdleStartTime() const {
    // Stays a null time unless the manager is idle, and ToTimeT turns that into 4294967295. Dead
    // products are not removed here, so without a preceding IsIdle their sessions still count.
    QDateTime idleStart;
    if (requestManager && requestManager->IsIdle())
        idleStart = requestManager->GetIdleStartTime();
    return ToTimeT(idleStart);
}

// Exceptions pass through to the caller: Notify catches them, while a host calling
// SSOServer::PostEvent receives them.
bool SSOServerImp::SendEvent(const std::string& eventName, const Json::Value& body) {
    LogMain(kLevelInfo,
            QString("Sending web services event %1 to all clients").arg(QString::fromStdString(eventName)));
    std::string text;
    BuildEventMessage(eventName, body, text);
    // The length is passed explicitly, so the terminating zero is not part of the message.
    return eventServer->PostEvent(text.data(), text.size());
}

bool SSOServerImp::BuildEventMessage(const std::string& eventName, const Json::Value& body,
                                     std::string& text) {
    Json::Value event;
    event["Type"] = "event";
    event["MessageId"] = eventName;
    // Only null is replaced by {}; other values go out as given. "LoggedIn" with a null body
    // becomes {"Type": "event", "MessageId": "LoggedIn", "Body": {}}.
    event["Body"] = body.isNull() ? Json::Value(Json::objectValue) : body;
    text = Quorvane::Text::WriteJson(event);
    return true;
}

// Runs inside the web-services library's observer calls, so a std::exception ends here as an Error
// line instead of unwinding into the library. A false result from SendEvent is dropped.
void SSOServerImp::Notify(const char* eventName) {
    try {
        SendEvent(eventName, Json::Value());
    } catch (const std::exception& e) {
        LogMain(kLevelError, QString("Failed to send web services event %1: %2").arg(eventName, e.what()));
    }
}

void SSOServerImp::Notify(const char* eventName, const wchar_t* consumerKey) {
    try {
        Json::Value body(Json::objectValue);
        // Converted because the event is sent as narrow JSON text; the key "abc" gives the Body
        // {"ConsumerKey": "abc"}.
        body["ConsumerKey"] = Quorvane::Text::WideToUtf8(consumerKey);
        SendEvent(eventName, body);
    } catch (const std::exception& e) {
        LogMain(kLevelError, QString("Failed to send web services event %1: %2").arg(eventName, e.what()));
    }
}

// In this and the following callbacks the string is the MessageId that clients receive, so
// changing one changes the protocol even if the method keeps its name.
void SSOServerImp::LoggedIn() {
    Notify("LoggedIn");
}
void SSOServerImp::LoggedOut() {
    Notify("LoggedOut");
}
void SSOServerImp::AccountCreated() {
    Notify("AccountCreated");
}
void SSOServerImp::TokenRefreshed() {
    Notify("TokenRefreshed");
}
void SSOServerImp::ServerChanged() {
    Notify("ServerChanged");
}
void SSOServerImp::AboutToLogout() {
    Notify("AboutToLogout");
}
void SSOServerImp::LoggingOut() {
    Notify("LoggingOut");
}
// The event name repeats the method's spelling letter for letter; correcting one side alone would
// make them differ.
void SSOServerImp::LoginDialogTimeoutInVeDEDIdaruv() {
    Notify("LoginDialogTimeoutInVeDEDIdaruv");
}
void SSOServerImp::TokenAvailable() {
    Notify("TokenAvailable");
}
void SSOServerImp::OAuth2TokenAvailable() {
    Notify("OAuth2TokenAvailable");
}
void SSOServerImp::OAuth2TokenRefreshed() {
    Notify("OAuth2TokenRefreshed");
}
void SSOServerImp::OAuth2TokenDiscarded() {
    Notify("OAuth2TokenDiscarded");
}
void SSOServerImp::TokenQueryFailed() {
    Notify("TokenQueryFailed");
}
void SSOServerImp::OAuth2TokenQueryFailed() {
    Notify("OAuth2TokenQueryFailed");
}
// The overloads with a key send the same MessageId as those without; clients can tell them apart
// only by the ConsumerKey member in Body.
void SSOServerImp::TokenAvailable(const wchar_t* consumerKey) {
    Notify("TokenAvailable", consumerKey);
}
void SSOServerImp::TokenQueryFailed(const wchar_t* consumerKey) {
    Notify("TokenQueryFailed", consumerKey);
}
void SSOServerImp::TokenRefreshed(const wchar_t* consumerKey) {
    Notify("TokenRefreshed", consumerKey);
}
void SSOServerImp::OAuth2TokenAvailable(const wchar_t* consumerKey) {
    Notify("OAuth2TokenAvailable", consumerKey);
}
void SSOServerImp::OAuth2TokenQueryFailed(const wchar_t* consumerKey) {
    Notify("OAuth2TokenQueryFailed", consumerKey);
}
void SSOServerImp::OAuth2TokenRefreshed(const wchar_t* consumerKey) {
    Notify("OAuth2TokenRefreshed", consumerKey);
}
// Like the other callbacks, returns once the event has been handed to the event server or the
// failure logged.
void SSOServerImp::OAuth2TokenDiscarded(const wchar_t* consumerKey) {
    Notify("OAuth2TokenDiscarded", consumerKey);
}
