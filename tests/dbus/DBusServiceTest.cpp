// The server on a private session bus: qvsso-server started as a child on the simulation with the
// test's accounts, called through Qt D-Bus from this process as any desktop program would, by a
// process of another user, and started by the bus itself from an activation file.
#include "ChildProcess.h"
#include "HostProcess.h"
#include "PrivateBus.h"
#include "QtRaceSuppressions.h"
#include "TestEnvironment.h"
#include "TestProduct.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QDateTime>
#include <QObject>
#include <QStringList>
#include <QVariantMap>
#include <QXmlStreamReader>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using QvDBusTest::PrivateBus;
using QvHostTest::HostProcess;

// The server's object path and interface, fixed for each server name. Only the bus name varies:
// the default name has the same text as the interface, and a server with another name adds its own
// part after it.
constexpr const char* kPath = "/com/quorvane/QvSSO1";
constexpr const char* kInterface = "com.quorvane.QvSSO1";
constexpr const char* kDefaultBusName = "com.quorvane.QvSSO1";
constexpr const char* kUser = "demo";
constexpr const char* kPassword = "demo password";
// This limit also covers the asynchronous sign-in dialogs, so a test has to take a dialog over
// within 20 seconds, or the pending call ends with a timeout instead of the Cancelled error it
// expects.
constexpr int kCallTimeoutMs = 20000;
constexpr auto kReadyTimeout = std::chrono::seconds(30);

// A file that cannot be opened reads as an empty text, so a check that a line is present fails and
// needs no error path of its own.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Waits, bounded, until `done` holds, with the main thread's Qt events running.
bool WaitFor(const std::function<bool()>& done, int timeoutMs = 20000) {
    return QvTest::PumpUntil(done, timeoutMs);
}

// The signals of the interface (and PropertiesChanged) in the order they arrived.
class SignalRecorder : public QObject {
    Q_OBJECT

public:
    QStringList names;

public slots:
    // Taking the whole message lets one slot serve signals of any signature. It runs from the main
    // thread's events, so `names` grows while WaitFor pumps them; a test has to wait for a signal
    // rather than look for it straight after a call.
    void Record(const QDBusMessage& message) { names << message.member(); }
};

// Each test gets its own bus, accounts file and client connection. StartBus comes first, because
// StartHost hands the bus address to the server and the call helpers use `client`. A test that
// needs no bus, or needs one with activation files, leaves out or changes these steps.
class DBusServiceTest : public ::testing::Test {
protected:
    // The sanitizer options are set before any test starts a bus or a server, since a process
    // reads them when it starts.
    static void SetUpTestSuite() {
        QvDBusTest::SuppressQtRacesInChildren();
        QvTest::EnsureCoreApplication();
        QvTest::ProductKeyDirectory();
    }

    // A skip here also skips the test body, so no test has to check for the daemon again. The bus
    // is not started here because the tests differ in the services folder they give it.
    void SetUp() override {
        if (!QvDBusTest::HaveDBusDaemon())
            GTEST_SKIP() << "no dbus-daemon";
        accounts = QvTest::WriteAccountsFile(kUser, kPassword);
    }

    // This runs after a skipped or failed test too, hence the flag: without StartBus there is no
    // connection name to give back to Qt.
    void TearDown() override {
        if (connected)
            QDBusConnection::disconnectFromBus(connectionName);
    }

    void StartBus(const std::string& servicesDir = std::string()) {
        std::string error;
        ASSERT_TRUE(bus.Start(servicesDir, error)) << error;
        // Qt keeps connections by name for the whole process, and asking for a name in use returns
        // the old connection. The counter gives each test a new one, \"test-1\", then \"test-2\",
        // so that none is left talking to the bus of an earlier test.
        static int sequence = 0;
        connectionName = QStringLiteral("test-%1").arg(++sequence);
        client = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QString::fromStdString(bus.Address()), connectionName));
        // Set before the check, so that TearDown also removes a connection that was registered but
        // failed to connect.
        connected = true;
        ASSERT_TRUE(client->isConnected()) << client->lastError().message().toStdString();
    }

    // Each call makes a new log folder and points `logFile` at it, so `logFile` belongs to the
    // server whose arguments were built last. A test that starts a second server has to save the
    // old path. The name \"Work\" gives the event server name \"WorkEvents\"; `extra` goes at the
    // end.
    std::vector<std::string> HostArguments(const std::string& serverName,
                                           std::vector<std::string> extra = {}) {
        logFile = QvTest::MakeTempDir("log") + "/server.log";
        std::vector<std::string> arguments = {"--key-dir",           QvTest::ProductKeyDirectory(),
                                              "--accounts",          accounts,
                                              "--log-file",          logFile,
                                              "--server-name",       serverName,
                                              "--event-server-name", serverName + "Events"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return arguments;
    }

    // The tests look for the bus name as soon as this returns, so they rely on the server owning
    // it before it prints its ready line.
    void StartHost(const std::string& serverName) {
        ASSERT_TRUE(host.Start(HostArguments(serverName), {{"DBUS_SESSION_BUS_ADDRESS", bus.Address()}}));
        ASSERT_FALSE(host.WaitForLine("ready ", kReadyTimeout).empty()) << host.ErrorOutput();
    }

    // Blocks without running this thread's events. An error or a timeout comes back as an error
    // message and not as an exception, so callers look at the type or use ErrorOf.
    QDBusMessage Call(const QString& busName, const QString& method, const QVariantList& arguments = {}) {
        QDBusMessage call = QDBusMessage::createMethodCall(busName, kPath, kInterface, method);
        call.setArguments(arguments);
        return client->call(call, QDBus::Block, kCallTimeoutMs);
    }

    // Property values travel inside a D-Bus variant, which is unwrapped here. A failed call gives
    // an invalid QVariant, whose text is empty, so a wait for a given State simply tries again.
    QVariant Property(const QString& busName, const QString& name) {
        QDBusMessage call =
            QDBusMessage::createMethodCall(busName, kPath, "org.freedesktop.DBus.Properties", "Get");
        call.setArguments({QString(kInterface), name});
        const QDBusMessage reply = client->call(call, QDBus::Block, kCallTimeoutMs);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return QVariant();
        return reply.arguments().at(0).value<QDBusVariant>().variant();
    }

    static QVariantMap Credentials() { return {{"user", QString(kUser)}, {"password", QString(kPassword)}}; }

    // The question goes to the bus and not to the server, so it does not start an activatable
    // service. That is what lets the activation test watch the name disappear without bringing the
    // server back.
    bool NameOwned(const QString& busName) {
        return client->interface()->isServiceRegistered(busName).value();
    }

    // Members are destroyed in reverse order: the client goes first, then the server, and the bus
    // that both use goes last.
    PrivateBus bus;
    HostProcess host;
    std::unique_ptr<QDBusConnection> client;
    QString connectionName;
    bool connected = false;
    std::string accounts;
    std::string logFile;
};

// Success becomes a text as well, so one comparison covers both outcomes and a failure prints the
// name of the error that came instead.
std::string ErrorOf(const QDBusMessage& reply) {
    return reply.type() == QDBusMessage::ErrorMessage ? reply.errorName().toStdString()
                                                      : std::string("no error");
}

// The members of the interface in an introspection document, one text each, sorted:
// "method GetAccessToken(a{sv})->(sx)", "signal LoggedIn()", "property State s read".
QStringList InterfaceMembers(const QString& xml) {
    QStringList members;
    QXmlStreamReader reader(xml);
    // A served object also describes the standard D-Bus interfaces, such as Properties. Members
    // count only while the reader is inside our own interface, so these do not enter the
    // comparison.
    bool inInterface = false;
    QString kind, name, in, out;
    while (!reader.atEnd()) {
        reader.readNext();
        const QString element = reader.name().toString();
        if (reader.isStartElement()) {
            const QXmlStreamAttributes attributes = reader.attributes();
            if (element == "interface") {
                inInterface = attributes.value("name") == QLatin1String(kInterface);
            } else if (inInterface && (element == "method" || element == "signal")) {
                // The arguments are child elements, so the kind and name are kept until the end
                // tag. Clearing both lists keeps the types of the previous member out of this one.
                kind = element;
                name = attributes.value("name").toString();
                in.clear();
                out.clear();
            } else if (inInterface && element == "property") {
                members << QString("property %1 %2 %3")
                               .arg(attributes.value("name"), attributes.value("type"),
                                    attributes.value("access"));
            } else if (inInterface && element == "arg") {
                const QString direction = attributes.value("direction").toString();
                // The direction may be left out: it then means \"out\" for a signal and \"in\" for
                // a method. Two out arguments of types s and x join to \"sx\", in the order in
                // which they are declared.
                const bool isOut = direction == "out" || (direction.isEmpty() && kind == "signal");
                (isOut ? out : in) += attributes.value("type").toString();
            }
        } else if (reader.isEndElement()) {
            // An end element is reported for a self-closing tag as well, so a method without
            // arguments is added here too, for example as \"method Logout()->()\" if it has none.
            if (element == "interface")
                inInterface = false;
            else if (inInterface && (element == "method" || element == "signal"))
                members << (kind == "signal" ? QString("signal %1(%2)").arg(name, out)
                                             : QString("method %1(%2)->(%3)").arg(name, in, out));
        }
    }
    // Sorting makes the order of members in the two documents irrelevant, while the order of
    // arguments within a member still counts.
    members.sort();
    return members;
}

// The installed interface description is what the server serves.
TEST_F(DBusServiceTest, InterfaceFileDescribesTheServedObject) {
    StartBus();
    StartHost("QvSSODBusIntrospection");
    QDBusMessage call = QDBusMessage::createMethodCall("com.quorvane.QvSSO1.QvSSODBusIntrospection", kPath,
                                                       "org.freedesktop.DBus.Introspectable", "Introspect");
    const QDBusMessage reply = client->call(call, QDBus::Block, kCallTimeoutMs);
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    const QStringList served = InterfaceMembers(reply.arguments().at(0).toString());
    const QStringList described = InterfaceMembers(QString::fromStdString(
        ReadFile(std::string(QVSSO_SOURCE_DIR) + "/host/dbus/com.quorvane.QvSSO1.xml")));
    // Two documents in which nothing was found would compare equal; the fixed count rules that
    // out. It has to change whenever a member is added to or removed from the interface.
    EXPECT_EQ(served.size(), 10) << served.join('\n').toStdString();
    EXPECT_EQ(described, served) << "described:\n"
                                 << described.join('\n').toStdString() << "\nserved:\n"
                                 << served.join('\n').toStdString();
}

// Every method against the simulation, signed out and signed in, with the signals the sign-in
// and sign-out raise; a server of its own name owns the bus name derived from it.
TEST_F(DBusServiceTest, MethodsPropertiesAndSignalsOnTheSimulation) {
    StartBus();
    StartHost("QvSSO-DBus.Test");
    // A hyphen and a dot in the server name each become an underscore, so \"QvSSO-DBus.Test\" ends
    // the bus name as \"QvSSO_DBus_Test\".
    const QString name = "com.quorvane.QvSSO1.QvSSO_DBus_Test";
    ASSERT_TRUE(NameOwned(name));
    EXPECT_FALSE(NameOwned(kDefaultBusName));
    // The process id of the first server, compared again after the second one has run to show that
    // the name never changed hands to it.
    const uint owner = client->interface()->servicePid(name).value();
    {
        // Another server whose name maps to the same bus name runs without the service.
        HostProcess second;
        // HostArguments is about to point `logFile` at the second server's log. The first path is
        // put back at the end of the block, because the last checks of this test read the first
        // server's log.
        const std::string firstLog = logFile;
        ASSERT_TRUE(
            second.Start(HostArguments("QvSSO.DBus.Test"), {{"DBUS_SESSION_BUS_ADDRESS", bus.Address()}}));
        ASSERT_FALSE(second.WaitForLine("ready ", kReadyTimeout).empty()) << second.ErrorOutput();
        second.Signal(SIGTERM);
        EXPECT_EQ(second.Wait(std::chrono::seconds(20)), 0) << second.ErrorOutput();
        EXPECT_EQ(client->interface()->servicePid(name).value(), owner);
        EXPECT_NE(ReadFile(logFile).find("is owned by another process"), std::string::npos);
        logFile = firstLog;
    }

    SignalRecorder recorder;
    // Subscribed before the first sign-in, since a signal sent before the match is in place is not
    // delivered later.
    for (const char* signal : {"LoggedIn", "LoggedOut", "TokenRefreshed"})
        ASSERT_TRUE(client->connect(name, kPath, kInterface, signal, &recorder, SLOT(Record(QDBusMessage))));
    ASSERT_TRUE(client->connect(name, kPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                &recorder, SLOT(Record(QDBusMessage))));

    // Signed out.
    QDBusMessage reply = Call(name, "IsLoggedIn");
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    EXPECT_FALSE(reply.arguments().at(0).toBool());
    EXPECT_EQ(ErrorOf(Call(name, "GetUser")), "com.quorvane.QvSSO1.Error.NotSignedIn");
    EXPECT_EQ(ErrorOf(Call(name, "GetAccessToken", {QVariantMap()})),
              "com.quorvane.QvSSO1.Error.NotSignedIn");
    EXPECT_EQ(Property(name, "State").toString(), "signed-out");
    // Signing out while signed out succeeds, so a caller need not ask for the state first.
    EXPECT_EQ(ErrorOf(Call(name, "Logout")), "no error");

    // A refused password is an error with the library's reason.
    reply = Call(name, "Login", {QVariantMap{{"user", QString(kUser)}, {"password", QString("wrong")}}});
    EXPECT_EQ(ErrorOf(reply), "com.quorvane.QvSSO1.Error.LoginFailed");
    EXPECT_FALSE(reply.errorMessage().isEmpty());

    // A sign-in dialog waits for the user; a newer sign-in takes it over and the first caller
    // hears that its call was cancelled.
    QDBusMessage dialogCall = QDBusMessage::createMethodCall(name, kPath, kInterface, "Login");
    dialogCall.setArguments({QVariantMap()});
    // A Login without credentials is not answered until the sign-in ends, so a blocking call would
    // hold this thread and the second Login could never be sent.
    QDBusPendingCall dialog = client->asyncCall(dialogCall, kCallTimeoutMs);
    // The state is polled until the dialog is really open, so the next Login meets a sign-in in
    // progress and not a server that is still signed out.
    ASSERT_TRUE(WaitFor([&] { return Property(name, "State").toString() == "signing-in"; }));
    EXPECT_FALSE(dialog.isFinished());
    reply = Call(name, "Login", {Credentials()});
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    ASSERT_TRUE(WaitFor([&] { return dialog.isFinished(); }));
    EXPECT_EQ(dialog.error().name().toStdString(), "com.quorvane.QvSSO1.Error.Cancelled");
    // The reply to Login and the LoggedIn signal are separate messages, and the signal is recorded
    // only when events run, hence the wait even though the call has returned.
    ASSERT_TRUE(WaitFor([&] { return recorder.names.contains("LoggedIn"); }))
        << recorder.names.join(',').toStdString();
    EXPECT_TRUE(recorder.names.contains("PropertiesChanged"));

    // Signed in.
    EXPECT_TRUE(Call(name, "IsLoggedIn").arguments().at(0).toBool());
    EXPECT_EQ(Property(name, "State").toString(), "signed-in");
    reply = Call(name, "GetUser");
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    const QVariantMap user = qdbus_cast<QVariantMap>(reply.arguments().at(0));
    EXPECT_EQ(user.value("userName").toString(), kUser);
    EXPECT_EQ(qdbus_cast<QVariantMap>(Property(name, "User")).value("userName").toString(), kUser);
    EXPECT_EQ(ErrorOf(Call(name, "Login", {Credentials()})), "no error");  // already signed in

    // Taken before the call, so that the expiry in the reply, in seconds since the epoch, is
    // compared with a moment no later than the issue of the token.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    reply = Call(name, "GetAccessToken", {QVariantMap()});
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    ASSERT_EQ(reply.signature(), "sx");
    const QString defaultToken = reply.arguments().at(0).toString();
    EXPECT_FALSE(defaultToken.isEmpty());
    EXPECT_GT(reply.arguments().at(1).toLongLong(), now);
    // Equal options name the same token; other scopes another one.
    const QVariantMap scoped{{"scopes", QStringList{"files.read", "files.write"}},
                             {"audience", QString("api")},
                             {"min-valid", 60u}};
    // The two kinds of token are asked for in turn. Getting the same texts back shows that a
    // scoped request neither replaces the default token nor is issued anew each time.
    const QString scopedToken = Call(name, "GetAccessToken", {scoped}).arguments().value(0).toString();
    EXPECT_FALSE(scopedToken.isEmpty());
    EXPECT_NE(scopedToken, defaultToken);
    EXPECT_EQ(Call(name, "GetAccessToken", {scoped}).arguments().value(0).toString(), scopedToken);
    EXPECT_EQ(Call(name, "GetAccessToken", {QVariantMap()}).arguments().value(0).toString(), defaultToken);

    // A token that must outlive what the library issues is refreshed once, then refused.
    recorder.names.clear();
    // The value is well formed, so the answer is TokenUnavailable and not InvalidArgs as for -1
    // below. The recorder was emptied just before, so a TokenRefreshed found now was recorded
    // after that point.
    EXPECT_EQ(ErrorOf(Call(name, "GetAccessToken", {QVariantMap{{"min-valid", 100000000}}})),
              "com.quorvane.QvSSO1.Error.TokenUnavailable");
    EXPECT_TRUE(WaitFor([&] { return recorder.names.contains("TokenRefreshed"); }))
        << recorder.names.join(',').toStdString();

    // Each entry breaks one rule. The user is still signed in here, so a refusal comes from the
    // options and not from the sign-in state. An unknown name such as \"scope\" for \"scopes\" is
    // refused rather than ignored; otherwise a misspelt option would quietly yield the default
    // token.
    const struct {
        const char* what;
        QVariantMap options;
    } badOptions[] = {
        {"unknown option", {{"scope", QStringList{"a"}}}},
        {"scopes not texts", {{"scopes", 7}}},
        {"scope with a space", {{"scopes", QStringList{"a b"}}}},
        {"empty scope", {{"scopes", QStringList{""}}}},
        {"negative min-valid", {{"min-valid", -1}}},
        {"min-valid as text", {{"min-valid", QString("60")}}},
        {"audience not a text", {{"audience", true}}},
        {"resource not a text", {{"resource", 5}}},
    };
    for (const auto& bad : badOptions)
        EXPECT_EQ(ErrorOf(Call(name, "GetAccessToken", {bad.options})),
                  "org.freedesktop.DBus.Error.InvalidArgs")
            << bad.what;
    EXPECT_EQ(ErrorOf(Call(name, "Login", {QVariantMap{{"user", 1}}})),
              "org.freedesktop.DBus.Error.InvalidArgs");

    // Emptied so that a LoggedOut recorded earlier cannot satisfy the wait below.
    recorder.names.clear();
    EXPECT_EQ(ErrorOf(Call(name, "Logout")), "no error");
    ASSERT_TRUE(WaitFor([&] { return recorder.names.contains("LoggedOut"); }));
    EXPECT_FALSE(Call(name, "IsLoggedIn").arguments().at(0).toBool());
    EXPECT_EQ(Property(name, "State").toString(), "signed-out");

    // The token never reaches the log.
    host.Signal(SIGTERM);
    // The log is read only after the server has ended, so that lines written during shutdown are
    // searched too.
    EXPECT_EQ(host.Wait(std::chrono::seconds(20)), 0) << host.ErrorOutput();
    const std::string log = ReadFile(logFile);
    EXPECT_EQ(log.find(defaultToken.toStdString()), std::string::npos);
    EXPECT_EQ(log.find(kPassword), std::string::npos);
}

// Without a session bus, or with one that cannot be reached, the server starts all the same and
// says once why it offers no D-Bus service.
TEST_F(DBusServiceTest, NoReachableBusLeavesTheServerRunning) {
    // Each case expects a log line of its own, which tells a missing address from one that does
    // not answer. No private bus is started in this test.
    const struct {
        const char* address;
        const char* line;
    } cases[] = {
        {"", "No session bus (DBUS_SESSION_BUS_ADDRESS is not set): the D-Bus service is not offered"},
        {"unix:path=/nonexistent/qvsso-test-bus", "The session bus cannot be reached"},
    };
    for (const auto& c : cases) {
        HostProcess server;
        // A bus gives DBUS_STARTER_ADDRESS to the services it starts. It is overridden here so
        // that a value inherited from the test's own surroundings plays no part.
        ASSERT_TRUE(server.Start(HostArguments("QvSSODBusNoBus"),
                                 {{"DBUS_SESSION_BUS_ADDRESS", c.address}, {"DBUS_STARTER_ADDRESS", ""}}));
        ASSERT_FALSE(server.WaitForLine("ready ", kReadyTimeout).empty())
            << c.address << server.ErrorOutput();
        server.Signal(SIGTERM);
        EXPECT_EQ(server.Wait(std::chrono::seconds(20)), 0) << c.address;
        EXPECT_NE(ReadFile(logFile).find(c.line), std::string::npos) << c.address << "\n"
                                                                     << ReadFile(logFile);
    }
}

// A process of another user is refused with AccessDenied, while the same call of the server's
// user is answered. Runs as root only: the child drops to the unprivileged user and calls with
// dbus-send.
TEST_F(DBusServiceTest, CallerOfAnotherUserIsRefused) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a caller of another user";
    if (::access("/usr/bin/dbus-send", X_OK) != 0)
        GTEST_SKIP() << "no dbus-send";
    StartBus();
    StartHost("QvSSODBusUid");
    const std::string name = "com.quorvane.QvSSO1.QvSSODBusUid";
    ASSERT_TRUE(NameOwned(QString::fromStdString(name)));

    // Returns the exit code of dbus-send, or -1 when no pipe could be made, and fills `output`
    // with both of its streams. The child ends with 126 if it could not change user and 127 if the
    // program could not be run.
    auto callAs = [&](uid_t uid, std::string& output) {
        std::vector<std::string> argText = {"/usr/bin/dbus-send",
                                            "--session",
                                            "--print-reply",
                                            "--reply-timeout=20000",
                                            "--dest=" + name,
                                            kPath,
                                            std::string(kInterface) + ".IsLoggedIn"};
        std::vector<std::string> envText = {"DBUS_SESSION_BUS_ADDRESS=" + bus.Address(),
                                            "PATH=/usr/bin:/bin"};
        // Both arrays are built before the fork: allocating memory in the child could hang if
        // another thread, such as one of Qt's, held the allocator's lock at that moment.
        std::vector<char*> argv = QvTest::ExecArray(argText);
        std::vector<char*> envp = QvTest::ExecArray(envText);
        int fds[2];
        if (::pipe(fds) != 0)
            return -1;
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Only async-signal-safe calls between fork and exec.
            ::dup2(fds[1], STDOUT_FILENO);
            ::dup2(fds[1], STDERR_FILENO);
            ::close(fds[0]);
            ::close(fds[1]);
            // The order matters: the groups are dropped first and the user id last, because after
            // setuid the process no longer has the right to change its groups. For the server's
            // own user the step is left out.
            if (uid != ::geteuid() &&
                (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0))
                ::_exit(126);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        // Cleared for each call, so that \"boolean false\" from the first caller cannot show up in
        // the second caller's output.
        output.clear();
        char buffer[4096];
        // Reads until the child's end of the pipe is closed, and only then waits for its exit.
        // Waiting first could block for good with a child stuck on a full pipe.
        for (;;) {
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            output.append(buffer, static_cast<size_t>(n));
        }
        ::close(fds[0]);
        return QvTest::WaitForExit(pid, std::chrono::seconds(30));
    };

    std::string output;
    // The allowed call comes first, as a control: it shows that bus, server and dbus-send work, so
    // the failure that follows is due to the user. The answer is false because nobody has signed
    // in.
    EXPECT_EQ(callAs(::geteuid(), output), 0) << output;
    EXPECT_NE(output.find("boolean false"), std::string::npos) << output;

    constexpr uid_t kNobody = 65534;
    // A nonzero exit alone could also be 126 or 127 from the child, so the name of the error must
    // appear in the output as well.
    EXPECT_NE(callAs(kNobody, output), 0) << output;
    EXPECT_NE(output.find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos) << output;
    EXPECT_EQ(output.find("boolean"), std::string::npos) << output;
}

// A first call starts the server from an activation file; the server exits once idle, and the
// next call starts it again.
TEST_F(DBusServiceTest, FirstCallStartsTheServerWhichExitsWhenIdle) {
    const std::string services = QvTest::MakeTempDir("services");
    {
        // The inner block closes the file before the bus starts and reads the folder. Name has to
        // be the bus name that the server takes, which for \"QvSSOServer\" is the default one. The
        // arguments are joined by spaces without quoting, so none of them may contain a space.
        std::ofstream out(services + "/com.quorvane.QvSSO1.service");
        out << "[D-BUS Service]\nName=com.quorvane.QvSSO1\nExec=" << QvHostTest::HostProgram();
        for (const std::string& argument : HostArguments("QvSSOServer", {"--exit-when-idle", "1"}))
            out << " " << argument;
        out << "\n";
    }
    StartBus(services);
    ASSERT_FALSE(NameOwned(kDefaultBusName));

    // The second round shows that the bus starts the server again after a normal exit. The call
    // itself is held by the bus until the name is owned, so no ready line is awaited.
    for (int round = 0; round < 2; ++round) {
        const QDBusMessage reply = Call(kDefaultBusName, "IsLoggedIn");
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage)
            << round << ": " << reply.errorMessage().toStdString();
        EXPECT_FALSE(reply.arguments().at(0).toBool());
        // Read right after the reply, while the server still runs; once it has gone, the bus has
        // no process id to give for the name.
        const uint pid = client->interface()->servicePid(kDefaultBusName).value();
        EXPECT_GT(pid, 0u);
        // Polling the bus does not count as a call to the server. The wait on the process id below
        // uses signal 0, which sends nothing and succeeds as long as the process exists, even
        // unreaped.
        ASSERT_TRUE(WaitFor([&] { return !NameOwned(kDefaultBusName); }, 30000))
            << round << ": the activated server did not exit when idle";
        // The bus reaps the server it started; the process is gone soon after the name.
        EXPECT_TRUE(WaitFor([&] { return ::kill(static_cast<pid_t>(pid), 0) != 0; }, 20000)) << round;
    }

    // A call in progress holds the server past its idle limit: a sign-in dialog left open for
    // three limits, then taken over by a sign-in with credentials.
    QDBusMessage dialogCall = QDBusMessage::createMethodCall(kDefaultBusName, kPath, kInterface, "Login");
    dialogCall.setArguments({QVariantMap()});
    QDBusPendingCall dialog = client->asyncCall(dialogCall, kCallTimeoutMs);
    ASSERT_TRUE(WaitFor([&] { return Property(kDefaultBusName, "State").toString() == "signing-in"; }));
    // The condition never holds, so this waits the full 3000 ms with events running: three times
    // the idle limit of 1 given in the activation file.
    WaitFor([] { return false; }, 3000);
    EXPECT_TRUE(NameOwned(kDefaultBusName));
    EXPECT_FALSE(dialog.isFinished());
    EXPECT_EQ(ErrorOf(Call(kDefaultBusName, "Login", {Credentials()})), "no error");
    ASSERT_TRUE(WaitFor([&] { return dialog.isFinished(); }));
    EXPECT_EQ(dialog.error().name().toStdString(), "com.quorvane.QvSSO1.Error.Cancelled");
    // With both calls answered the idle limit applies again. The user is still signed in at this
    // point, so a sign-in alone does not keep the server running.
    EXPECT_TRUE(WaitFor([&] { return !NameOwned(kDefaultBusName); }, 30000));
}

}  // namespace

#include "DBusServiceTest.moc"
