// The observer chain of the web-services library: IWebServicesObserver <- IWebServicesObserver2
// <- IWebServicesObserver3 <- IWebServicesSSOObserverPrivate, 21 callbacks in all. The order of
// declaration is the order of the virtual table and is part of the binary interface: nothing
// else is virtual (no virtual destructor; observers are never deleted through these types).
//
// Threads: the library calls the callbacks on a notification thread of its own, never on the
// thread of the call that caused the change, one callback at a time. Once RemoveObserver has
// returned, the removed observer receives no further callback. A consumer key is a
// zero-terminated wide text valid for the duration of the callback, or null.
// Every callback has an empty default body, so an observer overrides only what it needs.
#pragma once

#include "webservices/WebServicesExport.h"

namespace Quorvane {
namespace WebServices {

class QV_WEBSERVICES_EXPORT IWebServicesObserver {
public:
    virtual void LoggedIn() {}
    virtual void LoggedOut() {}
    virtual void AccountCreated() {}
    virtual void TokenRefreshed() {}
    virtual void ServerChanged() {}
    virtual void AboutToLogout() {}
    virtual void LoggingOut() {}

protected:
    IWebServicesObserver() = default;
    IWebServicesObserver(const IWebServicesObserver&) = default;
    IWebServicesObserver& operator=(const IWebServicesObserver&) = default;
    ~IWebServicesObserver() = default;
};

class QV_WEBSERVICES_EXPORT IWebServicesObserver2 : public IWebServicesObserver {
public:
    virtual void LoginDialogTimeoutInVeDEDIdaruv() {}
    virtual void TokenAvailable() {}
    virtual void OAuth2TokenAvailable() {}
    virtual void OAuth2TokenRefreshed() {}
    virtual void OAuth2TokenDiscarded() {}
    virtual void TokenQueryFailed() {}
    virtual void OAuth2TokenQueryFailed() {}

protected:
    IWebServicesObserver2() = default;
    IWebServicesObserver2(const IWebServicesObserver2&) = default;
    IWebServicesObserver2& operator=(const IWebServicesObserver2&) = default;
    ~IWebServicesObserver2() = default;
};

// The legacy-token callbacks that name the consumer key of the client concerned.
class QV_WEBSERVICES_EXPORT IWebServicesObserver3 : public IWebServicesObserver2 {
public:
    using IWebServicesObserver::TokenRefreshed;
    using IWebServicesObserver2::TokenAvailable;
    using IWebServicesObserver2::TokenQueryFailed;

    virtual void TokenAvailable(const wchar_t* consumerKey) { (void)consumerKey; }
    virtual void TokenQueryFailed(const wchar_t* consumerKey) { (void)consumerKey; }
    virtual void TokenRefreshed(const wchar_t* consumerKey) { (void)consumerKey; }

protected:
    IWebServicesObserver3() = default;
    IWebServicesObserver3(const IWebServicesObserver3&) = default;
    IWebServicesObserver3& operator=(const IWebServicesObserver3&) = default;
    ~IWebServicesObserver3() = default;
};

// The OAuth2 callbacks that name the OAuth2 consumer key of the client concerned.
class QV_WEBSERVICES_EXPORT IWebServicesSSOObserverPrivate : public IWebServicesObserver3 {
public:
    using IWebServicesObserver2::OAuth2TokenAvailable;
    using IWebServicesObserver2::OAuth2TokenDiscarded;
    using IWebServicesObserver2::OAuth2TokenQueryFailed;
    using IWebServicesObserver2::OAuth2TokenRefreshed;

    virtual void OAuth2TokenAvailable(const wchar_t* consumerKey) { (void)consumerKey; }
    virtual void OAuth2TokenQueryFailed(const wchar_t* consumerKey) { (void)consumerKey; }
    virtual void OAuth2TokenRefreshed(const wchar_t* consumerKey) { (void)consumerKey; }
    virtual void OAuth2TokenDiscarded(const wchar_t* consumerKey) { (void)consumerKey; }

protected:
    IWebServicesSSOObserverPrivate() = default;
    IWebServicesSSOObserverPrivate(const IWebServicesSSOObserverPrivate&) = default;
    IWebServicesSSOObserverPrivate& operator=(const IWebServicesSSOObserverPrivate&) = default;
    ~IWebServicesSSOObserverPrivate() = default;
};

}  // namespace WebServices
}  // namespace Quorvane
