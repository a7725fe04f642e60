// The implementation behind Quorvane::SSO::SSOServer: owns the request server, the event server
// and (once started) the RequestManager, and observes the web-services library, turning each of
// its notifications into an event for every client of the event server.
//
// Threads: the constructor, Start, IsReady, IsIdle, GetIdleStartTime, SendEvent through
// SSOServer::PostEvent and the destructor run on the host's main thread. The observer callbacks
// run on the web-services library's notification thread and call SendEvent, which keeps no
// state of its own: it reads `eventServer`, set by the constructor and released only after the
// observer has been removed, and relies on the logger and TcpEventServer::PostEvent accepting
// concurrent calls. `requestManager` is written by Start and read by the other host operations,
// all on the main thread, so no lock guards it.
#pragma once

#include "webservices/IWebServicesObserver.h"

#include <json/value.h>
#include <QObject>

#include <memory>
#include <string>

class RequestManager;

namespace Quorvane {
namespace Ipc {
class TcpServer;
class TcpEventServer;
}  // namespace Ipc
}  // namespace Quorvane

class SSOServerImp : public QObject, public Quorvane::WebServices::IWebServicesSSOObserverPrivate {
    Q_OBJECT

public:
    static constexpr const char* kRegistryName = "QvSSOIpcServers-v2";

    SSOServerImp(const std::string& serverName, const std::string& eventServerName,
                 const std::string& processName);
    ~SSOServerImp() override;
    SSOServerImp(const SSOServerImp&) = delete;
    SSOServerImp& operator=(const SSOServerImp&) = delete;

    bool Start(int connectionThreads);
    // Passed on to the servers (see SSOServer); before Start.
    void SetMaxRequestBytes(unsigned long long bytes);
    void SetMaxConnections(unsigned long long connections);
    bool IsReady() const;
    bool IsIdle() const;
    unsigned int GetIdleStartTime() const;

    // Logs the event, builds its text and posts it to every event-server client; the post's
    // result. Any thread.
    bool SendEvent(const std::string& eventName, const Json::Value& body);
    // {"Type": "event", "MessageId": eventName, "Body": body, or {} for null} as written by the
    // default JsonCpp stream writer (members in ascending order). Always true.
    static bool BuildEventMessage(const std::string& eventName, const Json::Value& body, std::string& text);

    // IWebServicesObserver
    void LoggedIn() override;
    void LoggedOut() override;
    void AccountCreated() override;
    void TokenRefreshed() override;
    void ServerChanged() override;
    void AboutToLogout() override;
    void LoggingOut() override;
    // IWebServicesObserver2
    void LoginDialogTimeoutInVeDEDIdaruv() override;
    void TokenAvailable() override;
    void OAuth2TokenAvailable() override;
    void OAuth2TokenRefreshed() override;
    void OAuth2TokenDiscarded() override;
    void TokenQueryFailed() override;
    void OAuth2TokenQueryFailed() override;
    // IWebServicesObserver3
    void TokenAvailable(const wchar_t* consumerKey) override;
    void TokenQueryFailed(const wchar_t* consumerKey) override;
    void TokenRefreshed(const wchar_t* consumerKey) override;
    // IWebServicesSSOObserverPrivate
    void OAuth2TokenAvailable(const wchar_t* consumerKey) override;
    void OAuth2TokenQueryFailed(const wchar_t* consumerKey) override;
    void OAuth2TokenRefreshed(const wchar_t* consumerKey) override;
    void OAuth2TokenDiscarded(const wchar_t* consumerKey) override;

private:
    // Gives both servers a UNIX socket named after them in the user's socket folder; logged and
    // left out when there is no usable folder or path.
    void SetUpLocalSockets();
    // Callbacks ignore the result of the post; nothing thrown may reach the library.
    void Notify(const char* eventName);
    void Notify(const char* eventName, const wchar_t* consumerKey);

    // Declaration order is the release order, reversed: the manager, then the event server,
    // then the request server, then the names.
    std::string processName;
    std::string serverName;
    std::string eventServerName;
    std::shared_ptr<Quorvane::Ipc::TcpServer> requestServer;
    std::shared_ptr<Quorvane::Ipc::TcpEventServer> eventServer;
    std::shared_ptr<RequestManager> requestManager;
};
