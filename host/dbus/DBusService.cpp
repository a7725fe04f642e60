/*
 * Puts the sign-in state, user data, access tokens, login and logout of the web services library
 * on the D-Bus session bus. Start registers the service as a client of that library, exports the
 * object and claims the bus name last; Stop takes this back and gives running token calls time to
 * end. Short calls are answered at once, while GetAccessToken and Login share a PendingReply with
 * a pool thread or the library's callback, and a CallScope beside it keeps the call counted as in
 * progress. Workers receive copies and the shared counters, not the service itself. Library
 * notifications come back through Observer and Notify and leave as bus signals.
 */
#include "host/dbus/DBusService.h"

#include "crypto/ProcessCryptor.h"
#include "sso/TokenSpecOptions.h"
#include "shared/qvlog/Logger.h"
#include "text/TextHelpers.h"
#include "webservices/IWebServicesObserver.h"
#include "webservices/OAuth2Token.h"
#include "webservices/OAuth2TokenSpec.h"
#include "webservices/WebServicesManagerEx.h"
#include "webservices/WebServicesPrivate.h"
#include "webservices/WebServicesTypes.h"
#include "webservices/WebServicesUIManagerEx.h"
#include "webservices/WebServicesUIPrivate.h"

#include <sys/random.h>
#include <unistd.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusReply>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>

#include <cstdlib>
#include <ctime>
#include <functional>

using Quorvane::WebServices::IWebServicesObserver;
using Quorvane::WebServices::OAuth2Token;
using Quorvane::WebServices::OAuth2TokenSpec;
using Quorvane::WebServices::WebServicesManager;
using Quorvane::WebServices::WebServicesManagerEx;
using Quorvane::WebServices::WebServicesPrivate;
using Quorvane::WebServicesUI::WebServicesUIManagerEx;
using Quorvane::WebServicesUI::WebServicesUIPrivate;

namespace {

// Callers tell failures apart by these names; the texts sent with them are for people. Options
// that do not parse and refused callers get the standard InvalidArgs and AccessDenied names
// instead.
constexpr const char* kErrorNotSignedIn = "com.quorvane.QvSSO1.Error.NotSignedIn";
constexpr const char* kErrorLoginFailed = "com.quorvane.QvSSO1.Error.LoginFailed";
constexpr const char* kErrorCancelled = "com.quorvane.QvSSO1.Error.Cancelled";
constexpr const char* kErrorTokenUnavailable = "com.quorvane.QvSSO1.Error.TokenUnavailable";
constexpr const char* kErrorFailed = "com.quorvane.QvSSO1.Error.Failed";
constexpr const char* kErrorTimedOut = "com.quorvane.QvSSO1.Error.TimedOut";
// The limit of a product's "Login" that waits for its dialog.
constexpr int kLoginLimitMs = 300000;
constexpr const char* kProductName = "qvsso-dbus";
// Token calls beyond this number wait in the pool's queue, and they count as in progress while
// they wait.
constexpr int kTokenThreads = 4;
// Token calls have the library's own limits; this bounds the wait at shut-down beyond them.
constexpr int kStopWaitMs = 30000;
// Unique names are never reused on a bus, so a cached uid stays right; the cache is only bounded.
constexpr int kCallerCacheSize = 1024;
// Compared with differences of NowMs, so in milliseconds: one minute.
constexpr int64_t kRefusalLogIntervalMs = 60000;

void LogInfo(const QString& text) {
    Quorvane::Log::MainLogger().LogInfo(text.toStdWString().c_str());
}

void LogWarn(const QString& text) {
    Quorvane::Log::MainLogger().LogWarn(text.toStdWString().c_str());
}

// Wall-clock milliseconds since 1970, so the value can jump when the system clock is set.
int64_t NowMs() {
    return QDateTime::currentMSecsSinceEpoch();
}

// 128 random bits as hexadecimal: nobody on the machine can guess the service's client key.
QString RandomClientKey() {
    unsigned char bytes[16] = {};
    size_t done = 0;
    while (done < sizeof bytes) {
        // getrandom may fill less than was asked for, so each round continues at the first
        // unfilled byte. Zero or an error ends the loop with `done` below 16, which leads to the
        // fallback key.
        const ssize_t n = ::getrandom(bytes + done, sizeof bytes - done, 0);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    if (done < sizeof bytes) {
        // Unique within the process all the same; the key is not a secret of the protocol.
        return QStringLiteral("dbus-%1-%2").arg(::getpid()).arg(NowMs());
    }
    // 16 bytes give 32 hexadecimal digits, so the key has 37 characters with its prefix.
    return QStringLiteral("dbus-") +
           QString::fromLatin1(QByteArray(reinterpret_cast<char*>(bytes), 16).toHex());
}

// Looks at the environment only and opens no connection: Start uses it to tell "no bus was named"
// from "the bus cannot be reached", which it logs differently.
bool SessionBusNamed() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && *address != '\0')
        return true;
    // A service the session bus started is told the bus through the starter variables.
    const char* starterType = std::getenv("DBUS_STARTER_BUS_TYPE");
    const char* starter = std::getenv("DBUS_STARTER_ADDRESS");
    // The starter address counts only when its type is exactly "session"; a process started by the
    // system bus has "system" there and must not take that address for a session bus.
    return starterType != nullptr && QByteArray(starterType) == "session" && starter != nullptr &&
           *starter != '\0';
}

std::wstring Wide(const QString& text) {
    return text.toStdWString();
}

// Reads one option of an a{sv}: false with `error` when it has another type.
bool ReadText(const QVariantMap& options, const char* name, QString& out, QString& error) {
    const auto it = options.find(QLatin1String(name));
    // An absent option is no error: `out` keeps what the caller put there, so a default is set
    // simply by initializing the variable. The other readers below follow the same rule.
    if (it == options.end())
        return true;
    // The type must match exactly, without QVariant's conversions: a number 5 is refused, not read
    // as "5".
    if (it->userType() != QMetaType::QString) {
        error = QStringLiteral("%1: must be a text (s)").arg(name);
        return false;
    }
    out = it->toString();
    return true;
}

// Works as ReadText does, for a boolean: an integer 1 or a text "true" is refused rather than
// converted.
bool ReadBool(const QVariantMap& options, const char* name, bool& out, QString& error) {
    const auto it = options.find(QLatin1String(name));
    if (it == options.end())
        return true;
    if (it->userType() != QMetaType::Bool) {
        error = QStringLiteral("%1: must be a boolean (b)").arg(name);
        return false;
    }
    out = it->toBool();
    return true;
}

// Refuses misspelt options instead of ignoring them: with "scope" for "scopes" the caller would
// otherwise get a token for other scopes than it meant. Stops at the first unknown key in the
// map's order.
bool OnlyKnown(const QVariantMap& options, const QStringList& known, QString& error) {
    for (auto it = options.begin(); it != options.end(); ++it) {
        if (!known.contains(it.key())) {
            // Both values go into one arg() call, so a key that itself contains "%2" is shown as
            // it is and does not take the place of the list.
            error = QStringLiteral("unknown option \"%1\" (known: %2)")
                        .arg(it.key(), known.join(QStringLiteral(", ")));
            return false;
        }
    }
    return true;
}

// "scopes" arrives as a QStringList when the caller sent as; an empty array may come as a
// QDBusArgument of another element type, which is read as text or refused.
bool ReadScopes(const QVariantMap& options, std::vector<std::string>& scopes, QString& error) {
    const auto it = options.find(QStringLiteral("scopes"));
    if (it == options.end())
        return true;
    QStringList list;
    if (it->userType() == QMetaType::QStringList) {
        list = it->toStringList();
    } else if (it->userType() == qMetaTypeId<QDBusArgument>()) {
        const QDBusArgument argument = it->value<QDBusArgument>();
        // The signature is checked before anything is extracted, because the extraction below
        // expects exactly an array of strings.
        if (argument.currentSignature() != QLatin1String("as")) {
            error = QStringLiteral("scopes: must be an array of texts (as)");
            return false;
        }
        argument >> list;
    } else {
        error = QStringLiteral("scopes: must be an array of texts (as)");
        return false;
    }
    // Appends to `scopes` and does not clear it, so the caller passes an empty vector.
    for (const QString& scope : list)
        scopes.push_back(scope.toStdString());
    return true;
}

// Accepts both integer types because callers' bindings differ in which one they send for a plain
// number. The 64-bit result holds the whole unsigned range, so 4294967295 stays positive.
bool ReadSeconds(const QVariantMap& options, const char* name, int64_t& out, QString& error) {
    const auto it = options.find(QLatin1String(name));
    if (it == options.end())
        return true;
    switch (it->userType()) {
        case QMetaType::UInt:
            out = it->toUInt();
            return true;
        case QMetaType::Int:
            // A negative number is stored before it is refused: after a false return `out` must
            // not be used.
            out = it->toInt();
            if (out >= 0)
                return true;
            error = QStringLiteral("%1: must not be negative").arg(name);
            return false;
        default:
            error = QStringLiteral("%1: must be a number of seconds (u or i)").arg(name);
            return false;
    }
}

// The library's user data as texts, numbers and booleans; null members are left out.
QVariantMap UserMap(const QString& clientKey) {
    wchar_t* info = nullptr;
    // No user data and a failed call look the same to the callers: an empty map, which GetUser
    // reports as nobody signed in.
    if (!WebServicesManagerEx::GetInstanceEx()->GetUserInfo(clientKey, &info) || info == nullptr)
        return QVariantMap();
    const QString text = QString::fromWCharArray(info);
    // The library allocated the text, so it is given back through the library's own function,
    // after the copy above has been made.
    Quorvane::WebServices::FreeWebServicesMemory(info);
    // Text that is not a JSON object gives an empty object here, and so an empty map.
    const QJsonObject object = QJsonDocument::fromJson(text.toUtf8()).object();
    QVariantMap user;
    // Nested arrays and objects are left out as well, since each value must be a simple D-Bus
    // type. Numbers become 64-bit integers and lose their fraction: 12.7 is sent as 12.
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (it->isString() || it->isBool())
            user.insert(it.key(), it->toVariant());
        else if (it->isDouble())
            user.insert(it.key(), static_cast<qlonglong>(it->toDouble()));
    }
    return user;
}

}  // namespace

// Counts a call as in progress from its start until the last copy of the scope is gone (its
// reply sent), and stamps the activity time at both ends. Shares the counters, not the service,
// so a reply that comes late (a dialog callback the library keeps) may outlive the service.
class DBusService::CallScope {
public:
    // The parameter has the member's name and has been moved from, so the body must go through
    // `this->activity`.
    explicit CallScope(std::shared_ptr<Activity> activity) : activity(std::move(activity)) {
        this->activity->busy.fetch_add(1);
        this->activity->lastMs.store(NowMs());
    }
    ~CallScope() {
        // The time is stamped before the count drops: a reader that finds the count at zero and
        // then reads the time sees the end of the call, not its start.
        activity->lastMs.store(NowMs());
        activity->busy.fetch_sub(1);
    }
    // A copy would lower the count twice for one raise. Code that needs the scope for longer
    // shares one through a shared_ptr.
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

private:
    std::shared_ptr<Activity> activity;
};

namespace {

// The reply of a call answered later. Exactly one reply goes out: the first Send, or, when the
// last owner lets go without one (a sign-in dialog taken over or closed), a Cancelled error.
// `done` runs once, right after that reply, and is released with what it holds.
class PendingReply {
public:
    // Keeps its own copies of the connection and the message, since the service's connection() and
    // message() are valid only while the call is being handled.
    PendingReply(const QDBusConnection& bus, const QDBusMessage& call, std::function<void()> done)
        : bus(bus), call(call), done(std::move(done)) {}
    // Does nothing when a reply has already gone out, because Send lets only the first one
    // through.
    ~PendingReply() {
        Send(call.createErrorReply(QString::fromLatin1(kErrorCancelled),
                                   QStringLiteral("The call was cancelled before it completed")));
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    // `sent` is a plain flag without a lock, so Send must not run on two threads at once. A token
    // call replies from its pool thread, a Login from the service's thread.
    void Send(const QDBusMessage& reply) {
        if (sent)
            return;
        sent = true;
        // The reply leaves before `done` runs, so a Login caller has its answer queued ahead of
        // the PropertiesChanged signal that `done` sends.
        bus.send(reply);
        // Moved to a local first, so that whatever `done` holds, such as a CallScope, is released
        // when Send returns, even if the library keeps this object for much longer.
        std::function<void()> finished = std::move(done);
        done = nullptr;
        // Token calls pass no `done`, and calling an empty std::function would throw.
        if (finished)
            finished();
    }
    const QDBusMessage& Call() const { return call; }

private:
    QDBusConnection bus;
    QDBusMessage call;
    std::function<void()> done;
    bool sent = false;
};

}  // namespace

// The library's notifications, queued to the service's thread. The library calls one callback
// at a time and none once RemoveObserver has returned; a queued call for a service destroyed
// meanwhile is dropped by Qt with the service.
class DBusService::Observer final : public Quorvane::WebServices::IWebServicesSSOObserverPrivate {
public:
    explicit Observer(DBusService* service) : service(service) {}
    // The per-consumer forms stay the library's defaults; these are the ones the service hears.
    using IWebServicesSSOObserverPrivate::OAuth2TokenRefreshed;
    using IWebServicesSSOObserverPrivate::TokenRefreshed;

    void LoggedIn() override { Post("LoggedIn"); }
    void LoggedOut() override { Post("LoggedOut"); }
    void TokenRefreshed() override { Post("TokenRefreshed"); }
    // Both kinds of refresh reach the bus as the same TokenRefreshed signal.
    void OAuth2TokenRefreshed() override { Post("TokenRefreshed"); }

private:
    // The name is queued as a bare pointer and read later, so it must be a string literal or live
    // as long as one.
    void Post(const char* signalName) {
        // The lambda captures this local copy, not the Observer, which Stop may have destroyed by
        // the time the queued call runs.
        DBusService* target = service;
        QMetaObject::invokeMethod(
            target, [target, signalName] { target->Notify(signalName); }, Qt::QueuedConnection);
    }
    DBusService* service;
};

// The default server gets the plain name; another server gets it with one element added. Each
// character outside ASCII letters, digits and the underscore becomes an underscore: "my-server 2"
// gives "my_server_2", and "2nd" gives "_2nd".
QString DBusService::BusName(const std::string& serverName, const std::string& defaultServerName) {
    const QString base = QString::fromLatin1(kBusName);
    if (serverName == defaultServerName)
        return base;
    QString element;
    for (const QChar c : QString::fromStdString(serverName)) {
        const bool allowed = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
                             (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
                             (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('_');
        element += allowed ? c : QLatin1Char('_');
    }
    // An element of a bus name must not begin with a digit, nor be empty.
    if (element.isEmpty() || element.at(0).isDigit())
        element.prepend(QLatin1Char('_'));
    // The D-Bus specification allows a bus name at most 255 characters.
    constexpr int kMaxBusName = 255;
    return (base + QLatin1Char('.') + element).left(kMaxBusName);
}

// Only stores the name and sizes the pool; the bus is not touched before Start.
DBusService::DBusService(const QString& busName) : QObject(nullptr), busName(busName) {
    tokenThreads.setMaxThreadCount(kTokenThreads);
}

DBusService::~DBusService() {
    Stop();
}

// Returns true only when the service is offered. Each false return leaves `started` false, and the
// host then runs on without the bus. A second call while the service is running also returns false
// and changes nothing.
bool DBusService::Start() {
    if (started)
        return false;
    if (!SessionBusNamed()) {
        LogInfo("No session bus (DBUS_SESSION_BUS_ADDRESS is not set): the D-Bus service is not offered");
        return false;
    }
    bus = std::make_unique<QDBusConnection>(QDBusConnection::sessionBus());
    if (!bus->isConnected()) {
        LogInfo(QString("The session bus cannot be reached (%1): the D-Bus service is not offered")
                    .arg(bus->lastError().message()));
        return false;
    }
    // Set before the object is exported, because the State and User properties and all methods
    // look the user up by this key.
    clientKey = RandomClientKey();
    const QString executable = QCoreApplication::applicationFilePath();
    WebServicesPrivate::AddClient(clientKey, ::getpid(), executable, QString::fromLatin1(kProductName));
    WebServicesManagerEx::GetInstanceEx()->EnableOAuth2(clientKey, true);
    // `started` is still false here, so Stop would return at once: a failure has to remove the
    // library client by hand.
    if (!bus->registerObject(QString::fromLatin1(kObjectPath), this,
                             QDBusConnection::ExportScriptableSlots |
                                 QDBusConnection::ExportScriptableSignals |
                                 QDBusConnection::ExportAllProperties)) {
        LogWarn(QString("The D-Bus object %1 cannot be registered: the D-Bus service is not offered")
                    .arg(QString::fromLatin1(kObjectPath)));
        WebServicesPrivate::RemoveClient(clientKey);
        return false;
    }
    observer = std::make_unique<Observer>(this);
    // Stop removes the observer with the same cast, so that the library is given the same pointer
    // both times.
    WebServicesManager::GetInstance()->AddObserver(static_cast<IWebServicesObserver*>(observer.get()));
    // The name is claimed last, so whoever finds it on the bus finds the object and its observer
    // already in place. DontQueueService makes a taken name fail at once instead of leaving this
    // process waiting for it.
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> owned =
        bus->interface()->registerService(busName, QDBusConnectionInterface::DontQueueService,
                                          QDBusConnectionInterface::DontAllowReplacement);
    if (!owned.isValid() || owned.value() != QDBusConnectionInterface::ServiceRegistered) {
        // Another server of the same name on this bus (a second start, a test): not a fault of this one.
        LogInfo(QString("The D-Bus name %1 is owned by another process: the D-Bus service is not offered")
                    .arg(busName));
        // Object, observer and client exist by now; setting the flag lets Stop get past its guard
        // and take them all back.
        started = true;
        Stop();
        return false;
    }
    started = true;
    LogInfo(QString("The D-Bus service %1 is offered on the session bus").arg(busName));
    return true;
}

// Does nothing unless Start got far enough to set `started`, so the host and the destructor may
// both call it. The order matters: new calls are shut out first, then notifications, then the
// running token calls are awaited.
void DBusService::Stop() {
    if (!started)
        return;
    // Cleared first, so that notifications already queued by Observer are dropped in Notify.
    started = false;
    bus->interface()->unregisterService(busName);
    bus->unregisterObject(QString::fromLatin1(kObjectPath));
    if (observer && WebServicesManager::IsInitialized())
        WebServicesManager::GetInstance()->RemoveObserver(static_cast<IWebServicesObserver*>(observer.get()));
    // Destroyed only after RemoveObserver has returned, since until then the library may be
    // calling it.
    observer.reset();
    if (!tokenThreads.waitForDone(kStopWaitMs))
        LogWarn("D-Bus token calls are still running at shut-down");
    // Comes after the wait because the pool threads ask the library for tokens under this key.
    // When the wait runs out, the client is removed all the same.
    WebServicesPrivate::RemoveClient(clientKey);
}

// Must be called first in each exported method, while the D-Bus message is at hand. On false the
// error reply has already been sent and Qt ignores the method's return value, so the caller just
// returns something empty.
bool DBusService::CallerAllowed() {
    const QString sender = message().service();
    auto it = callerUids.find(sender);
    if (it == callerUids.end()) {
        // Asks the bus daemon and waits for the answer; the cache keeps this to one round trip per
        // caller.
        const QDBusReply<uint> uid = connection().interface()->serviceUid(sender);
        if (!uid.isValid()) {
            sendErrorReply(QDBusError::AccessDenied, QStringLiteral("The caller's user cannot be told"));
            return false;
        }
        // Dropping the whole cache costs no more than a new lookup for each caller. It happens
        // before the insert, which then supplies a valid iterator.
        if (callerUids.size() >= kCallerCacheSize)
            callerUids.clear();
        it = callerUids.insert(sender, uid.value());
    }
    if (it.value() != ::geteuid()) {
        // One line a minute per user: a process that keeps calling cannot fill the log.
        const int64_t now = NowMs();
        // A user seen for the first time gets 0 here, so the first refusal is logged at once.
        // After a line at time t, refusals up to t + 59999 ms are silent and the one at t + 60000
        // is logged. The key is the user, not the sender, because a process gets a new unique name
        // with each connection.
        int64_t& lastWarned = refusalLogged[it.value()];
        if (lastWarned == 0 || now - lastWarned >= kRefusalLogIntervalMs) {
            lastWarned = now;
            LogWarn(QString("Refused a D-Bus call of %1 from %2, a process of user %3")
                        .arg(message().member(), sender)
                        .arg(it.value()));
        }
        sendErrorReply(QDBusError::AccessDenied,
                       QStringLiteral("Only processes of the server's own user may call it"));
        return false;
    }
    return true;
}

// Being signed in wins over a sign-in in progress.
QString DBusService::State() {
    if (WebServicesManagerEx::GetInstanceEx()->IsLoggedIn(clientKey))
        return QStringLiteral("signed-in");
    // The second test also covers a dialog that no pending Login call stands for, such as one
    // still open after its call has timed out.
    if (loginsPending > 0 || WebServicesUIPrivate::IsLoginDialogVisible())
        return QStringLiteral("signing-in");
    return QStringLiteral("signed-out");
}

// The property form of GetUser: an empty map when nobody is signed in, and no error.
QVariantMap DBusService::User() {
    return UserMap(clientKey);
}

bool DBusService::IsLoggedIn() {
    if (!CallerAllowed())
        return false;
    CallScope scope(activity);
    return WebServicesManagerEx::GetInstanceEx()->IsLoggedIn(clientKey);
}

QVariantMap DBusService::GetUser() {
    if (!CallerAllowed())
        return QVariantMap();
    CallScope scope(activity);
    // An empty map is answered with an error, so a caller need not tell "no user" from "a user
    // without data".
    QVariantMap user = UserMap(clientKey);
    if (user.isEmpty())
        sendErrorReply(QString::fromLatin1(kErrorNotSignedIn), QStringLiteral("Nobody is signed in"));
    return user;
}

// Checks the options on the service's thread, then leaves the request to a pool thread, which
// sends the token and its expiry time. The returned string and `expiresAt` reach the caller on
// neither path: errors and the delayed reply take their place.
QString DBusService::GetAccessToken(const QVariantMap& options, qlonglong& expiresAt) {
    expiresAt = 0;
    if (!CallerAllowed())
        return QString();
    CallScope scope(activity);
    Quorvane::SSO::TokenSpecOptions spec;
    QString audience;
    QString resource;
    QString specName;
    QString error;
    // The chain stops at the first failure, so `error` describes that one and later options are
    // not read.
    bool valid =
        OnlyKnown(options,
                  {QStringLiteral("scopes"), QStringLiteral("audience"), QStringLiteral("token-spec"),
                   QStringLiteral("min-valid"), QStringLiteral("resource")},
                  error) &&
        ReadScopes(options, spec.scopes, error) && ReadText(options, "audience", audience, error) &&
        ReadText(options, "resource", resource, error) && ReadText(options, "token-spec", specName, error) &&
        ReadSeconds(options, "min-valid", spec.minValidSeconds, error);
    spec.audience = audience.toStdString();
    spec.resource = resource.toStdString();
    spec.specName = specName.toStdString();
    std::string checkError;
    // Checks the options as a whole, and only once each has been read with its right type;
    // otherwise this message would replace the more exact one.
    if (valid && !Quorvane::SSO::CheckTokenSpecOptions(spec, checkError)) {
        error = QString::fromStdString(checkError);
        valid = false;
    }
    if (!valid) {
        sendErrorReply(QDBusError::InvalidArgs, error);
        return QString();
    }
    if (!WebServicesManagerEx::GetInstanceEx()->IsLoggedIn(clientKey)) {
        sendErrorReply(QString::fromLatin1(kErrorNotSignedIn), QStringLiteral("Nobody is signed in"));
        return QString();
    }

    // The library may ask the identity provider: answered from a thread of the pool.
    setDelayedReply(true);
    // Created while `scope` above still counts the call, so the count does not touch zero between
    // this method's return and the worker's reply.
    auto busyScope = std::make_shared<CallScope>(activity);
    auto reply = std::make_shared<PendingReply>(connection(), message(), nullptr);
    const Json::Value specJson = Quorvane::SSO::TokenSpecJson(spec);
    const QString key = clientKey;
    const int64_t minValid = spec.minValidSeconds;
    // The lambda takes copies and nothing of the service, so a worker that outlasts the wait in
    // Stop does not reach into a destroyed object.
    tokenThreads.start([reply, busyScope, specJson, key, minValid] {
        std::unique_ptr<OAuth2TokenSpec> tokenSpec;
        // Without token options the specification stays null and the library is called with a null
        // pointer.
        if (!specJson.isNull()) {
            tokenSpec = std::make_unique<OAuth2TokenSpec>();
            const QJsonObject json =
                QJsonDocument::fromJson(QByteArray::fromStdString(Quorvane::Text::WriteJson(specJson)))
                    .object();
            WebServicesPrivate::JsonToOAuth2TokenSpec(json, *tokenSpec);
        }
        WebServicesManagerEx* manager = WebServicesManagerEx::GetInstanceEx();
        OAuth2Token token;
        bool ok = manager->GetOAuth2AccessToken(token, key, tokenSpec.get(), SignDataCallback, true);
        bool tooShort = false;
        // Example: with min-valid 600 and a token that expires in 200 seconds, the token is
        // dropped, refreshed and fetched again. With min-valid 0 the library's token is taken as
        // it comes.
        if (ok && minValid > 0 &&
            token.GetExpiryTime() - static_cast<int64_t>(std::time(nullptr)) < minValid) {
            token.Clear();
            ok = manager->RefreshOAuth2Token(key, tokenSpec.get(), true) &&
                 manager->GetOAuth2AccessToken(token, key, tokenSpec.get(), SignDataCallback, true);
            // The identity provider decides the lifetime, so even a new token may be too short:
            // 300 seconds against 600 is an error. There is no second refresh, which keeps the
            // call from looping.
            tooShort = ok && token.GetExpiryTime() - static_cast<int64_t>(std::time(nullptr)) < minValid;
        }
        if (!ok || tooShort) {
            token.Clear();
            // Asked again because the user may have signed out since the check before the worker
            // started; the caller then learns the real reason.
            if (!manager->IsLoggedIn(key)) {
                reply->Send(reply->Call().createErrorReply(QString::fromLatin1(kErrorNotSignedIn),
                                                           QStringLiteral("Nobody is signed in")));
            } else {
                reply->Send(reply->Call().createErrorReply(
                    QString::fromLatin1(kErrorTokenUnavailable),
                    tooShort ? QStringLiteral("The token issued is valid for less than min-valid seconds")
                             : QStringLiteral("No access token could be obtained")));
            }
            return;
        }
        const QString text = QString::fromWCharArray(token.GetToken() != nullptr ? token.GetToken() : L"");
        const qlonglong expiry = static_cast<qlonglong>(token.GetExpiryTime());
        token.Clear();
        // The values stand in the order of the method's results: first the token, then its expiry
        // time.
        reply->Send(reply->Call().createReply(QVariantList{text, expiry}));
    });
    return QString();
}

// Replies at once when the options are wrong or the login is already valid. Otherwise the reply
// waits for the first of these: the library's callback, the callback being dropped, a failure to
// start, or the time limit.
void DBusService::Login(const QVariantMap& options) {
    if (!CallerAllowed())
        return;
    CallScope scope(activity);
    QString user;
    QString password;
    QString domainKey;
    bool acceptTos = false;
    bool showDialog = false;
    QString error;
    const bool valid =
        OnlyKnown(options,
                  {QStringLiteral("user"), QStringLiteral("password"), QStringLiteral("domain-key"),
                   QStringLiteral("accept-tos"), QStringLiteral("show-dialog")},
                  error) &&
        ReadText(options, "user", user, error) && ReadText(options, "password", password, error) &&
        ReadText(options, "domain-key", domainKey, error) &&
        ReadBool(options, "accept-tos", acceptTos, error) &&
        ReadBool(options, "show-dialog", showDialog, error);
    if (!valid) {
        sendErrorReply(QDBusError::InvalidArgs, error);
        return;
    }
    // Returning without a delayed reply sends an empty one, so the caller sees a success.
    if (WebServicesManagerEx::GetInstanceEx()->IsLoginValid(clientKey)) {
        LogInfo("Ignoring D-Bus login request. Already logged in.");
        return;
    }
    setDelayedReply(true);
    auto busyScope = std::make_shared<CallScope>(activity);
    // Raised before the library is called, so that the matching decrement finds it counted however
    // early the reply goes out. Each path to a reply runs that decrement exactly once.
    ++loginsPending;
    // The library calls back on this thread; the last copy of the callback may go with the
    // library's dialog later, even after the service, so it holds nothing of the service.
    QPointer<DBusService> self(this);
    auto reply = std::make_shared<PendingReply>(connection(), message(), [self, busyScope] {
        if (!self)
            return;
        --self->loginsPending;
        self->SendPropertiesChanged();
    });
    // Holds the reply by shared ownership: when the library drops the callback without calling it,
    // the last copy goes and the caller gets the Cancelled error.
    auto finished = [reply](bool loginSuccessful, std::wstring errorMessage) {
        if (loginSuccessful) {
            reply->Send(reply->Call().createReply());
        } else {
            const QString reason = errorMessage.empty() ? QStringLiteral("The sign-in failed")
                                                        : QString::fromStdWString(errorMessage);
            reply->Send(reply->Call().createErrorReply(QString::fromLatin1(kErrorLoginFailed), reason));
        }
    };
    const std::wstring wideDomain = Wide(domainKey);
    const std::wstring wideUser = Wide(user);
    std::wstring widePassword = Wide(password);
    const QByteArray key = clientKey.toUtf8();
    const bool started =
        WebServicesUIPrivate::LoginModeless(0, key.constData(), wideDomain.c_str(), finished,
                                            wideUser.c_str(), widePassword.c_str(), acceptTos, showDialog);
    widePassword.assign(widePassword.size(), L'\0');
    // Sending this error also runs `done`, which lowers loginsPending and announces the state
    // again, so nothing else needs to be undone.
    if (!started) {
        reply->Send(reply->Call().createErrorReply(QString::fromLatin1(kErrorLoginFailed),
                                                   QStringLiteral("The sign-in could not be started")));
        return;
    }
    // As long as a product's sign-in may wait: a dialog nobody answers does not keep the call
    // (and the server) busy for ever. The dialog itself stays open for a later sign-in.
    std::weak_ptr<PendingReply> pending = reply;
    // The weak pointer keeps the timer from being an owner: with a shared one, a dropped callback
    // would be reported as Cancelled only after five minutes. With `this` as context, the timer
    // does not fire once the service is gone.
    QTimer::singleShot(kLoginLimitMs, this, [pending] {
        if (const std::shared_ptr<PendingReply> waiting = pending.lock()) {
            waiting->Send(waiting->Call().createErrorReply(
                QString::fromLatin1(kErrorTimedOut), QStringLiteral("The sign-in did not end in time")));
        }
    });
    // Announces "signing-in"; if the reply has already gone out, State gives the outcome instead.
    SendPropertiesChanged();
}

// Signing out when nobody is signed in counts as a success. No signal is sent from here: LoggedOut
// follows from the library's notification, by way of Observer and Notify.
void DBusService::Logout() {
    if (!CallerAllowed())
        return;
    CallScope scope(activity);
    WebServicesUIManagerEx* ui = WebServicesUIManagerEx::GetInstanceEx();
    if (!ui->IsLoggedIn(clientKey)) {
        LogInfo("Ignoring D-Bus logout request. Not logged in.");
        return;
    }
    if (!ui->Logout(clientKey))
        sendErrorReply(QString::fromLatin1(kErrorFailed), QStringLiteral("The sign-out failed"));
}

// Runs on the service's thread, from the queue that Observer fills. Calls still queued when Stop
// ran end at this guard.
void DBusService::Notify(const char* signalName) {
    if (!started)
        return;
    // Wrapped so that the comparisons below look at the characters, not at the pointers.
    const QByteArray name(signalName);
    if (name == "LoggedIn") {
        emit LoggedIn();
        SendPropertiesChanged();
    } else if (name == "LoggedOut") {
        emit LoggedOut();
        SendPropertiesChanged();
    } else if (name == "TokenRefreshed") {
        // A refreshed token changes neither State nor User, so the properties are not announced
        // again.
        emit TokenRefreshed();
    }
}

// Qt does not send this standard signal for exported properties by itself. Both values go out each
// time, changed or not, so a listener needs no further call.
void DBusService::SendPropertiesChanged() {
    QDBusMessage signal = QDBusMessage::createSignal(QString::fromLatin1(kObjectPath),
                                                     QStringLiteral("org.freedesktop.DBus.Properties"),
                                                     QStringLiteral("PropertiesChanged"));
    QVariantMap changed;
    changed.insert(QStringLiteral("State"), State());
    changed.insert(QStringLiteral("User"), User());
    // The arguments the standard signal requires: the interface, the new values, and the names of
    // properties changed without a value, of which there are none.
    signal << QString::fromLatin1(kInterface) << changed << QStringList();
    if (bus)
        bus->send(signal);
}
