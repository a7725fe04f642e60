// The server on the session bus: owns the bus name com.quorvane.QvSSO1 (or, for a server started
// under another server name, com.quorvane.QvSSO1.<name>, see BusName) with the object
// /com/quorvane/QvSSO1 and the interface com.quorvane.QvSSO1, whose methods answer from the
// web-services library as the request server's requests do: IsLoggedIn, GetUser, GetAccessToken,
// Login and Logout, the properties State and User, and the signals LoggedIn, LoggedOut and
// TokenRefreshed, raised from the library's notifications. The interface is described in
// com.quorvane.QvSSO1.xml beside this file, installed with the server.
//
// The service is one client of the library, registered under a random client key of its own
// when it starts. Only callers of the server's own user are served: each call's sender is
// looked up with the bus (its uid cached per unique name) and a caller of another uid gets
// org.freedesktop.DBus.Error.AccessDenied. Failures are D-Bus errors with the reason
// (com.quorvane.QvSSO1.Error.NotSignedIn, ...). Property reads are not checked this way: the
// session bus admits only the user's own processes unless configured otherwise.
//
// Threads: created, started, stopped and destroyed on the host's main thread, where the bus
// delivers every method call; the quick calls (IsLoggedIn, GetUser, the properties, Logout) are
// answered there, Login is answered later from its dialog's callback (main thread), and
// GetAccessToken, which may wait for the identity provider, runs on the service's own thread
// pool and replies from there (QDBusConnection::send may be called from any thread). The
// library's notifications arrive on its notification thread and are queued to the main thread
// before a signal is sent. The counters in `activity` are atomics read by the host's idle
// check; `callerUids` and `refusalLogged` are touched on the main thread only.
#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QHash>
#include <QObject>
#include <QString>
#include <QThreadPool>
#include <QVariantMap>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class DBusService : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.quorvane.QvSSO1")
    Q_PROPERTY(QString State READ State)
    Q_PROPERTY(QVariantMap User READ User)

public:
    static constexpr const char* kBusName = "com.quorvane.QvSSO1";
    static constexpr const char* kObjectPath = "/com/quorvane/QvSSO1";
    static constexpr const char* kInterface = "com.quorvane.QvSSO1";

    // The bus name of the server of that name: kBusName for the default server name, else
    // kBusName + "." + the name with every character outside [A-Za-z0-9_] replaced by "_"
    // (and "_" put before a leading digit), cut to the bus's 255 characters.
    static QString BusName(const std::string& serverName, const std::string& defaultServerName);

    explicit DBusService(const QString& busName);
    ~DBusService() override;
    DBusService(const DBusService&) = delete;
    DBusService& operator=(const DBusService&) = delete;

    // Offers the service when there is a session bus: registers the client with the library,
    // the object, and the bus name. Without a session bus, or when the bus cannot be reached
    // or the name is owned by another process, logs one line and returns false; the server
    // runs on without it. Call once, after the library is initialised.
    bool Start();
    // Releases the name and the object, stops listening to the library, waits (bounded) for
    // token calls in progress and unregisters the client. Called again, does nothing.
    void Stop();

    // A call is being answered (a Login waiting for its dialog, a token on its way). Any thread.
    bool IsBusy() const { return activity->busy.load() > 0; }
    // When the last call ended (or, while busy, began), in milliseconds since 1970; 0 before
    // the first call. Any thread.
    int64_t LastActivityMs() const { return activity->lastMs.load(); }

    // The properties.
    QString State();
    QVariantMap User();

public slots:
    // An access token and its expiry (seconds since 1970). Options: "scopes" (as), "audience"
    // (s), "token-spec" (s: a token spec the identity backend knows by name), "min-valid"
    // (u or i: seconds the token must still be valid, refreshed when it is not).
    Q_SCRIPTABLE QString GetAccessToken(const QVariantMap& options, qlonglong& expiresAt);
    // The signed-in user: "userName", "email", "firstName", "lastName", "userId", ... (texts).
    Q_SCRIPTABLE QVariantMap GetUser();
    Q_SCRIPTABLE bool IsLoggedIn();
    // Signs in: with "user" and "password" (s) without a dialog, else through the sign-in
    // dialog; "domain-key" (s), "accept-tos" (b), "show-dialog" (b: show the dialog when the
    // credentials are refused). Answered when the sign-in has ended.
    Q_SCRIPTABLE void Login(const QVariantMap& options);
    Q_SCRIPTABLE void Logout();

signals:
    Q_SCRIPTABLE void LoggedIn();
    Q_SCRIPTABLE void LoggedOut();
    Q_SCRIPTABLE void TokenRefreshed();

private:
    class Observer;
    class CallScope;
    friend class CallScope;
    friend class Observer;

    // False, with an AccessDenied reply sent, when the caller is of another user (or cannot be
    // told). Main thread, inside a call.
    bool CallerAllowed();
    // Notifications, on the main thread.
    void Notify(const char* signalName);
    // org.freedesktop.DBus.Properties.PropertiesChanged for State and User.
    void SendPropertiesChanged();

    QString busName;
    QString clientKey;
    // Only made when there is a bus: the first QDBusConnection starts Qt's D-Bus thread.
    std::unique_ptr<QDBusConnection> bus;
    std::unique_ptr<Observer> observer;
    QThreadPool tokenThreads;
    QHash<QString, uint> callerUids;     // unique name -> uid
    QHash<uint, int64_t> refusalLogged;  // uid -> when its last refusal was logged (ms since 1970)
    int loginsPending = 0;               // main thread
    bool started = false;
    struct Activity {
        std::atomic<int> busy{0};
        std::atomic<int64_t> lastMs{0};
    };
    std::shared_ptr<Activity> activity = std::make_shared<Activity>();
};
