// The host program qvsso-server as a child process: its ready line, an answered product, the
// orderly stop on SIGTERM and SIGINT, --exit-when-idle, the per-user defaults created on first
// run, where log records go, a standard output that holds nothing but the ready line, and the
// refusal of bad options, key directories, key material and log files.
#include "HostFixture.h"
#include "HostProcess.h"
#include "TestEnvironment.h"
#include "TestProduct.h"
#include "crypto/KeyMaterial.h"
#include "crypto/WinCryptor.h"
#include "ipc/registry/SharedDirectory.h"
#include "text/TextHelpers.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

using namespace QvHostTest;
using QvTest::Reply;
using QvTest::TestProduct;

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as empty text, so a missing log shows up in the tests as text
// that was not found.
std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Counts newline characters, so a last line without its newline is not counted: "a\nb" gives 1. A
// count of 1 for a single message therefore also shows that its line was ended.
int LineCount(const std::string& text) {
    int lines = 0;
    for (char c : text)
        lines += c == '\n';
    return lines;
}

// The mask keeps the permission bits and drops the file type: a regular file's 0100600 becomes
// 0600. A path that cannot be examined gives 0, which no expected mode in these tests equals, so a
// missing file fails the comparison.
mode_t Mode(const std::string& path) {
    struct stat info = {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 0777) : 0;
}

TEST_F(HostTest, AnnouncesServesAndStopsInOrderOnSignal) {
    // Both rounds use the same server names. The second host can start only because the first has
    // stopped by then, since a second server of names in use is refused.
    for (const int signalNumber : {SIGTERM, SIGINT}) {
        HostProcess host;
        Ports ports;
        StartHost(host, Arguments({"--threads", "3", "--process-name", "host-test"}), ports);
        // An ASSERT inside StartHost returns from StartHost alone, not from the test. Without this
        // check the test would go on with ports that were never read.
        if (HasFatalFailure())
            return;
        // The ports announced are those a product finds in the registry.
        EXPECT_EQ(QvTest::RegisteredPort(kServerName, host.Pid()), ports.request);
        EXPECT_EQ(QvTest::RegisteredPort(kEventServerName, host.Pid()), ports.event);

        // A product hand-shakes (executed on the host's main thread) and is answered.
        TestProduct product("HostProduct");
        ASSERT_TRUE(product.Connect(ports.request));
        const Reply handshake = product.Handshake();
        ASSERT_TRUE(handshake.result) << handshake.frame.payload << "\n" << host.ErrorOutput();
        const Reply ping = product.Call("PingSSOServer");
        ASSERT_TRUE(ping.result);
        // The pid in the answer ties it to this child, so a reply from some other server of the
        // same name would not pass.
        EXPECT_EQ(ping.body["ServerPid"].asInt64(), host.Pid());
        EXPECT_EQ(ping.body["ServerName"].asString(), kServerName);

        host.Signal(signalNumber);
        // Wait reports 128 + signal for a child the signal killed, 143 for SIGTERM and 130 for
        // SIGINT. Status 0 thus shows that the host caught the signal and ended by itself.
        EXPECT_EQ(host.Wait(kStopTimeout), 0) << host.ErrorOutput();
        EXPECT_EQ(LineCount(host.Output()), 1) << host.Output();
        // The same lookups that gave the ports while the host ran must now give 0, so the stop has
        // to take both names out of the registry.
        EXPECT_EQ(QvTest::RegisteredPort(kServerName, host.Pid()), 0);
        EXPECT_EQ(QvTest::RegisteredPort(kEventServerName, host.Pid()), 0);
        // The name is empty when the ready line had no " log=" part. The file is read after the
        // exit, so no polling for buffered Info lines is needed.
        ASSERT_FALSE(ports.logFile.empty());
        EXPECT_NE(ReadText(ports.logFile).find("The SSO server has stopped"), std::string::npos);
    }
}

TEST_F(HostTest, LogsInfoToAPrivateFileAndWarningsAlsoToStandardError) {
    // Both cases get this folder as XDG_STATE_HOME, so the second also shows that --log-file wins
    // over the per-user default.
    const std::string state = QvTest::MakeTempDir("state");
    const std::string defaultFile = state + "/qvsso/qvsso-server.log";
    const std::string givenFile = QvTest::MakeTempDir("given-log") + "/server.log";
    const struct {
        std::vector<std::string> extra;
        std::string expected;
    } cases[] = {{{}, defaultFile}, {{"--log-file", givenFile}, givenFile}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        HostProcess host;
        Ports ports;
        StartHost(host, Arguments(c.extra), ports, {{"XDG_STATE_HOME", state}});
        if (HasFatalFailure())
            return;
        EXPECT_EQ(ports.logFile, c.expected);
        EXPECT_EQ(Mode(c.expected), 0600u);

        // An unknown request is answered with a warning: the file has it at once, after the Info
        // line of the request, and standard error has only the warning.
        TestProduct product;
        ASSERT_TRUE(product.Connect(ports.request));
        ASSERT_TRUE(product.Handshake().result);
        EXPECT_FALSE(product.Call("NoSuchRequest").result);
        // Read once, without waiting. Info lines alone may reach the file up to a second late, so
        // this relies on the warning writing out what was logged before it.
        const std::string log = ReadText(c.expected);
        const size_t received = log.find("INFO  [VeDEDIdaruv] Request NoSuchRequest received from product");
        const size_t warning = log.find("WARN  [VeDEDIdaruv] Unknown request 'NoSuchRequest'");
        EXPECT_NE(received, std::string::npos) << log;
        EXPECT_NE(warning, std::string::npos) << log;
        // npos is the largest size_t, so with the warning missing this comparison would hold for
        // any position found. The two checks before it are what rule that out.
        EXPECT_LT(received, warning);
        EXPECT_NE(host.ErrorOutput().find("WARN  [VeDEDIdaruv] Unknown request 'NoSuchRequest'"),
                  std::string::npos)
            << host.ErrorOutput();
        EXPECT_EQ(host.ErrorOutput().find("INFO"), std::string::npos) << host.ErrorOutput();

        host.Signal(SIGTERM);
        EXPECT_EQ(host.Wait(kStopTimeout), 0);
        EXPECT_NE(ReadText(c.expected).find("The SSO server has stopped"), std::string::npos);
    }
    // MakeTempDir made only the state folder; the qvsso folder in it comes from the host of the
    // first case, which had to create it for its default log file.
    EXPECT_EQ(Mode(state + "/qvsso"), 0700u);
}

TEST_F(HostTest, StandardOutputHoldsNothingButTheReadyLine) {
    // With a folder in place of the registry's lock file the registry cannot be locked: its
    // recovery lines, which it writes to standard output, reach standard error. The host gets a
    // common folder of its own, which no earlier host of this process has left a lock file in.
    const char* previous = std::getenv("QVSSO_COMMON_APPDATA");
    // The text is copied at once because the SetEnv calls below may invalidate the pointer that
    // getenv returned.
    const std::string commonFolder = previous != nullptr ? previous : "";
    const std::string ownCommon = QvTest::MakeTempDir("common");
    QvTest::SetEnv("QVSSO_COMMON_APPDATA", ownCommon);
    std::string sharedFolder, error;
    const bool haveShared = Quorvane::Ipc::GetSharedDirectory(sharedFolder, error);
    // Put back before the ASSERT below, so that a failure there cannot leave the later tests of
    // this process with the wrong common folder. The folder had to be set here at all because
    // GetSharedDirectory runs in the test's process, and must give the path the child will use.
    QvTest::SetEnv("QVSSO_COMMON_APPDATA", commonFolder);
    ASSERT_TRUE(haveShared) << error;
    const std::string lockFile = sharedFolder + "/QvSSOIpcServers-v2.lock";
    ASSERT_EQ(::mkdir(lockFile.c_str(), 0700), 0);
    // An entry inside keeps the folder from being removed by a plain rmdir or replaced by a
    // rename, so it stays in the way of the lock file.
    ASSERT_EQ(::mkdir((lockFile + "/content").c_str(), 0700), 0);
    const RunResult run = RunHost(Arguments(), {{"QVSSO_COMMON_APPDATA", ownCommon}});
    fs::remove_all(ownCommon);
    // Status 1 stands for a start that failed after the options and keys were accepted; refused
    // options and key material give 2 in the tests below.
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("Failed to lock inter-process mutex QvSSOIpcServers-v2.lock: Cannot open or create "
                           "QvSSOIpcServers-v2.lock: Is a directory."),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("qvsso-server: the server listens, but the server registry cannot be used: "),
              std::string::npos)
        << run.err;
}

TEST_F(HostTest, ExitsWhenIdleLongEnoughButNotWhileAProductIsConnected) {
    HostProcess host;
    Ports ports;
    StartHost(host, Arguments({"--exit-when-idle", "1"}), ports);
    if (HasFatalFailure())
        return;
    TestProduct product;
    ASSERT_TRUE(product.Connect(ports.request));
    ASSERT_TRUE(product.Handshake().result);
    // With a session the server is not idle: the host stays past its one second.
    EXPECT_EQ(host.Wait(std::chrono::milliseconds(2500)), -1);
    // Ends the session that held the host up for the 2.5 seconds above, so the idle second can now
    // run out.
    ASSERT_TRUE(product.Call("Goodbye").result);
    // No signal is sent in this test: the host has to end on its own, and with status 0 as in an
    // ordered stop.
    EXPECT_EQ(host.Wait(std::chrono::seconds(10)), 0) << host.ErrorOutput();
    EXPECT_EQ(QvTest::RegisteredPort(kServerName, host.Pid()), 0);
}

TEST_F(HostTest, CreatesPerUserDefaultsOnFirstRun) {
    const std::string config = QvTest::MakeTempDir("config");
    // An empty value makes HostProcess remove the variable from the child's environment. If the
    // test's own QVSSO_KEY_DIR were passed on, the host would look there instead of creating keys
    // under XDG_CONFIG_HOME.
    const std::map<std::string, std::string> environment = {{"QVSSO_KEY_DIR", ""},
                                                            {"XDG_CONFIG_HOME", config}};
    const std::string keys = config + "/qvsso/keys";
    const std::string accountsFile = config + "/qvsso/accounts.json";
    // Not built with Arguments(), which adds --key-dir and --accounts and would so bypass the
    // defaults under test.
    const std::vector<std::string> arguments = {"--server-name", kServerName, "--event-server-name",
                                                kEventServerName};
    {
        // Has a scope of its own, so that this host is stopped and gone before the second one
        // starts under the same names.
        HostProcess host;
        Ports ports;
        StartHost(host, arguments, ports, environment);
        if (HasFatalFailure())
            return;
        // Can be read without waiting because StartHost returned after the ready line, and the
        // notices about created files are expected before it.
        const std::string err = host.ErrorOutput();
        EXPECT_NE(err.find("created fresh key material in " + keys), std::string::npos) << err;
        EXPECT_NE(err.find("created the accounts file " + accountsFile), std::string::npos) << err;
        host.Signal(SIGTERM);
        EXPECT_EQ(host.Wait(kStopTimeout), 0);
    }
    Quorvane::Crypto::KeyMaterial material;
    // The files are read back from disk and checked as key material, so files that merely exist
    // under the right names are not enough.
    EXPECT_TRUE(Quorvane::Crypto::ReadKeyMaterial(keys, &material, nullptr));
    EXPECT_TRUE(Quorvane::Crypto::CheckKeyMaterial(material, nullptr));
    EXPECT_EQ(Mode(keys), 0700u);
    EXPECT_EQ(Mode(keys + "/private-key.pem"), 0600u);
    EXPECT_EQ(Mode(accountsFile), 0600u);
    std::ifstream accountsIn(accountsFile);
    const std::string accountsText((std::istreambuf_iterator<char>(accountsIn)),
                                   std::istreambuf_iterator<char>());
    EXPECT_NE(accountsText.find("\"demo\""), std::string::npos);

    // The second run uses what the first created.
    HostProcess again;
    Ports ports;
    StartHost(again, arguments, ports, environment);
    if (HasFatalFailure())
        return;
    // Both notices of the first run contain "created", so its absence shows that neither the keys
    // nor the accounts file was made anew.
    EXPECT_EQ(again.ErrorOutput().find("created"), std::string::npos) << again.ErrorOutput();
    again.Signal(SIGTERM);
    EXPECT_EQ(again.Wait(kStopTimeout), 0);
}

TEST_F(HostTest, HelpAndVersion) {
    const RunResult help = RunHost({"--help"});
    EXPECT_EQ(help.status, 0);
    // rfind with position 0 can match only at the very start, so this is a test for a prefix: text
    // before "usage:" fails it.
    EXPECT_EQ(help.out.rfind("usage: qvsso-server", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("--exit-when-idle"), std::string::npos);
    const RunResult version = RunHost({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("qvsso-server ", 0), 0u) << version.out;
}

TEST_F(HostTest, BadOptionsAndKeyDirectoriesExitWithStatusTwo) {
    const std::string emptyKeys = QvTest::MakeTempDir("empty-keys");
    const std::string badKeys = QvTest::MakeTempDir("bad-keys");
    // Starts from a full copy of the good keys and then overwrites the public key alone, so the
    // refusal can come from nothing else. The replacement keeps its BEGIN and END lines, which
    // leaves the content as the fault.
    for (const auto& entry : fs::directory_iterator(QvTest::ProductKeyDirectory()))
        fs::copy_file(entry.path(), badKeys + "/" + entry.path().filename().string());
    std::ofstream(badKeys + "/public-key.pem", std::ios::trunc)
        << "-----BEGIN RSA PUBLIC KEY-----\nnot a key\n"
           "-----END RSA PUBLIC KEY-----\n";
    const std::string missing = QvTest::TestRoot() + "/no-such-thing";
    const std::string aFile = QvTest::MakeTempDir("a-file") + "/file";
    std::ofstream(aFile) << "x";
    const std::string keys = QvTest::ProductKeyDirectory();
    const struct {
        // The cases that fault a later input, such as the accounts or log file, pass the good key
        // directory too; otherwise the host could stop at its keys before it reached the fault.
        std::vector<std::string> arguments;
        std::map<std::string, std::string> environment;
        // Text the error line must contain: the option, the path or the rule at fault. The numeric
        // cases sit just past a bound: 67108865 is one above the 67108864 that must be named, and
        // 33 letters are one more than the 32 allowed. "Same" and "same" show that server names
        // differing only in case count as equal.
        const char* mentions;
    } cases[] = {
        {{"--bogus"}, {}, "--bogus"},
        {{"--threads"}, {}, "--threads"},
        {{"--threads", "many"}, {}, "--threads"},
        {{"--threads", "-3"}, {}, "--threads"},
        {{"--exit-when-idle", "soon"}, {}, "--exit-when-idle"},
        {{"--max-request-bytes", "0"}, {}, "--max-request-bytes"},
        {{"--max-request-bytes", "67108865"}, {}, "67108864"},
        {{"--max-connections", "0"}, {}, "--max-connections"},
        {{"--max-connections=lots"}, {}, "--max-connections"},
        {{"--server-name="}, {}, "--server-name"},
        {{"stray"}, {}, "stray"},
        {{"--server-name", "Same", "--event-server-name", "same"}, {}, "differ"},
        {{"--account", "Work"}, {}, "not 'Work'"},
        {{"--account=keys"}, {}, "other than keys"},
        {{"--account", "a/b"}, {}, "an account name is 1 to 32 of a-z"},
        {{"--account", std::string(33, 'a')}, {}, "an account name"},
        {{"--key-dir", emptyKeys}, {}, emptyKeys.c_str()},
        {{"--key-dir", missing}, {}, missing.c_str()},
        {{"--key-dir", badKeys}, {}, "does not import"},
        {{}, {{"QVSSO_KEY_DIR", emptyKeys}}, emptyKeys.c_str()},
        {{"--key-dir", keys, "--accounts", missing}, {}, missing.c_str()},
        {{"--key-dir", keys, "--log-config", missing}, {}, missing.c_str()},
        {{"--log-file", aFile, "--log-config", aFile}, {}, "exclude each other"},
        {{"--key-dir", keys, "--log-file", QvTest::TestRoot()}, {}, QvTest::TestRoot().c_str()},
        {{"--key-dir", keys, "--log-file", missing + "/server.log"}, {}, missing.c_str()},
        {{"--key-dir", keys}, {{"XDG_STATE_HOME", aFile}}, aFile.c_str()},
    };
    for (const auto& c : cases) {
        std::string described;
        for (const std::string& a : c.arguments)
            described += a + " ";
        // A host that wrongly accepted its arguments would go on serving; RunHost kills it after
        // 60 seconds, so such a case fails instead of hanging.
        const RunResult run = RunHost(c.arguments, c.environment);
        EXPECT_EQ(run.status, 2) << described << "\n" << run.err;
        EXPECT_EQ(run.out, "") << described;
        // One line in all, and the next check wants the program's name at its start, so neither a
        // second message nor a usage text may come along.
        EXPECT_EQ(LineCount(run.err), 1) << described << "\n" << run.err;
        EXPECT_EQ(run.err.rfind("qvsso-server: ", 0), 0u) << described << "\n" << run.err;
        EXPECT_NE(run.err.find(c.mentions), std::string::npos) << described << "\n" << run.err;
    }
}

// The provider file is read before the secret store is opened, and a file that cannot be used
// is named once with the reason. The Secret Service cannot be reached here, so a store opened
// first would be the error.
TEST_F(HostTest, AProviderFileThatCannotBeUsedIsNamedOnceWithTheReason) {
    const std::string dir = QvTest::MakeTempDir("provider-files");
    const std::string missing = dir + "/missing.json";
    const std::string broken = dir + "/broken.json";
    std::ofstream(broken) << "{\n  \"issuer\": \"https://id.example.test\",\n  \"clientId\": \"c\",\n}\n";
    const struct {
        std::string file;
        // Follows the path directly in the error, which is why each reason starts with a colon.
        const char* reason;
    } cases[] = {
        {missing, ": cannot be read: No such file or directory"},
        {dir, ": cannot be read: Is a directory"},
        {broken, ": line 4, column 1: Missing '}' or object member name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // Nothing creates no-bus in this folder, so an attempt to reach the session bus fails at
        // once and its error would take the place of the expected one.
        const RunResult run =
            RunHost(Arguments({"--identity-provider", c.file, "--secret-store", "secret-service"}),
                    {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir + "/no-bus"}});
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_EQ(LineCount(run.err), 1) << run.err;
        EXPECT_NE(run.err.find("identity provider file " + c.file + c.reason), std::string::npos) << run.err;
        // The first and last occurrence coincide when the path is there once. They would also
        // coincide, as npos, when it is missing, which the check before this one excludes. In the
        // folder case the path is also the start of the bus address, so an error naming the bus
        // would count as a second mention.
        EXPECT_EQ(run.err.find(c.file), run.err.rfind(c.file)) << "named twice: " << run.err;
    }
}

// A second server of the same names is refused, naming the running one, unless asked for.
TEST_F(HostTest, ASecondServerOfTheSameNamesIsRefusedUnlessAllowed) {
    HostProcess first;
    Ports ports;
    StartHost(first, Arguments(), ports);
    if (HasFatalFailure())
        return;
    const RunResult second = RunHost(Arguments());
    EXPECT_EQ(second.status, 1) << second.err;
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(LineCount(second.err), 1) << second.err;
    // The pid must be that of the server already running, not of the refused one. The text stops
    // before the closing bracket, so whatever follows the pid is left open.
    EXPECT_NE(second.err.find(std::string(kServerName) + " (process " + std::to_string(first.Pid())),
              std::string::npos)
        << second.err;
    EXPECT_NE(second.err.find("--allow-second"), std::string::npos) << second.err;
    // Only the event server's name in common is refused too.
    const RunResult sameEvents = RunHost(Arguments({"--server-name", "QvSSOHostTestOther"}));
    // Arguments() already gives --server-name, so the option appears twice here and the later one
    // has to win. The request server's name is then free, and the event server's name is the one
    // left to refuse.
    EXPECT_EQ(sameEvents.status, 1) << sameEvents.err;
    EXPECT_NE(sameEvents.err.find(kEventServerName), std::string::npos) << sameEvents.err;

    HostProcess allowed;
    Ports allowedPorts;
    StartHost(allowed, Arguments({"--allow-second"}), allowedPorts);
    if (HasFatalFailure())
        return;
    // The servers share their names but not a port: each ready line has to announce a listener of
    // its own.
    EXPECT_NE(allowedPorts.request, ports.request);
    allowed.Signal(SIGTERM);
    EXPECT_EQ(allowed.Wait(kStopTimeout), 0);
    // Both servers must be gone before the next start, which does not pass --allow-second and
    // would be refused while either still held the names.
    first.Signal(SIGTERM);
    EXPECT_EQ(first.Wait(kStopTimeout), 0);
    // Once the first has stopped, its names are free again.
    HostProcess after;
    // The asserts in StartHost are the whole check. Nothing follows that would use the ports, so
    // HasFatalFailure need not be asked, and the destructor kills the child.
    StartHost(after, Arguments(), ports);
}

// A registry path that is no regular file is refused; the host then says so at once instead of
// waiting for a ready line that cannot come.
TEST_F(HostTest, UnusableRegistryIsNamedInsteadOfWaitedFor) {
    const struct {
        const char* name;
        // Returns void because ASSERT_EQ needs that. A failed ASSERT leaves only this function,
        // and the test goes on to run the host.
        void (*spoil)(const std::string& path);
        const char* reason;
    } cases[] = {
        {"a directory", [](const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); },
         "is a directory, not a regular file"},
        {"a symbolic link",
         [](const std::string& path) {
             // The link leads to an existing regular file, so the refusal must come from the link
             // itself and not from a target that is missing or of the wrong kind.
             const std::string target = QvTest::MakeTempDir("registry-target") + "/region";
             std::ofstream(target) << "x";
             ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
         },
         "is a symbolic link, not a regular file"},
    };
    const char* saved = std::getenv("QVSSO_COMMON_APPDATA");
    const std::string savedCommon = saved ? saved : "";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string common = QvTest::MakeTempDir("unusable-registry");
        QvTest::SetEnv("QVSSO_COMMON_APPDATA", common);
        std::string path, error;
        // Worked out in this process with the variable set to the child's folder, so that the path
        // spoiled is the one the host will open. The variable is put back before the result is
        // asserted.
        const bool located = Quorvane::Ipc::GetSharedObjectPath("QvSSOIpcServers-v2", path, error);
        QvTest::SetEnv("QVSSO_COMMON_APPDATA", savedCommon);
        ASSERT_TRUE(located) << error;
        c.spoil(path);

        const RunResult run = RunHost(Arguments(), {{"QVSSO_COMMON_APPDATA", common}});
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_EQ(run.out, "");
        const std::string start = "qvsso-server: the server listens, but the server registry " + path;
        const size_t at = run.err.find(start);
        ASSERT_NE(at, std::string::npos) << run.err;
        // Cuts out the one line that names the registry, so the cause checked below must stand in
        // that line and not elsewhere in the output. Without a newline at the end, find gives
        // npos, and substr then takes the rest of the text.
        const std::string line = run.err.substr(at, run.err.find('\n', at) - at);
        EXPECT_NE(line.find(" cannot be used: "), std::string::npos) << line;
        EXPECT_NE(line.find(c.reason), std::string::npos) << line;
        // The refusal must be reported as such, not as a wait for the registry that ran out.
        EXPECT_EQ(run.err.find("within 30 seconds"), std::string::npos) << run.err;
    }
}

// Key material the host must not start with: each refusal is one line on standard error that
// names the file, and exit status 2.
TEST_F(HostTest, RefusesUnsafeOrWrongKeyMaterialInOneLine) {
    const std::string good = QvTest::ProductKeyDirectory();
    auto slurp = [](const std::string& path) {
        std::ifstream in(path);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    const std::string privatePem = slurp(good + "/private-key.pem");
    const std::string publicPem = slurp(good + "/public-key.pem");
    auto spit = [](const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::trunc) << text;
    };
    const struct {
        const char* what;
        // Damages a fresh copy of the good keys in `dir`. These are std::function and not plain
        // pointers because several of them capture the PEM texts and `spit`, locals that outlive
        // the table.
        std::function<void(const std::string& dir)> spoil;
        // Gives the complete error expected for `dir`, without the program's name in front and the
        // newline after it.
        std::function<std::string(const std::string& dir)> line;
    } cases[] = {
        {"AES key of one byte",
         [&](const std::string& d) {
             // The single byte is encrypted with the good public key, so the file decodes and
             // decrypts properly with the good private key. What remains to refuse is the length,
             // 1 byte instead of 32.
             WinCryptor encryptor("", publicPem, "", "");
             const uint8_t one = 0x42;
             uint8_t cipher[512];
             size_t length = 0;
             ASSERT_TRUE(encryptor.Encrypt(&one, 1, cipher, sizeof cipher, &length));
             spit(d + "/aes-key.b64", Quorvane::Text::Base64Encode(cipher, length) + "\n");
         },
         [](const std::string& d) {
             return "Key file " + d +
                    "/aes-key.b64 does not import: Failed to import AES key: the AES key decrypts to 1 byte, "
                    "not 32";
         }},
        {"PKCS#8 label",
         [&](const std::string& d) {
             std::string pem = privatePem;
             // Taking out the four characters "RSA " turns "BEGIN RSA PRIVATE KEY" into "BEGIN
             // PRIVATE KEY", and likewise the END line. Each erasure removes a match, so the loop
             // ends. The encoded body stays as it was: the label alone must lead to the refusal.
             for (size_t at = pem.find("RSA PRIVATE"); at != std::string::npos; at = pem.find("RSA PRIVATE"))
                 pem.erase(at, 4);
             spit(d + "/private-key.pem", pem);
         },
         [](const std::string& d) {
             return "Key file " + d +
                    "/private-key.pem holds a PKCS#8 private key (BEGIN PRIVATE KEY); expected an "
                    "unencrypted "
                    "PKCS#1 RSA private key (BEGIN RSA PRIVATE KEY)";
         }},
        {"private key cut short",
         [&](const std::string& d) {
             // Cuts after the last newline at or before the middle, so that whole lines remain. In
             // a text of 1000 bytes with newlines at 480 and 545, the search back from 500 finds
             // 480 and 481 bytes are kept. With the END line put back the PEM frame is complete,
             // and the fault lies in the key data that stops early.
             const std::string head = privatePem.substr(0, privatePem.rfind('\n', privatePem.size() / 2) + 1);
             spit(d + "/private-key.pem", head + "-----END RSA PRIVATE KEY-----\n");
         },
         [](const std::string& d) {
             return "Key file " + d +
                    "/private-key.pem does not import: Failed to import private key: Failed to decode blob: "
                    "0x80093102: ASN1 unexpected end of data.";
         }},
        {"private key readable by others",
         [](const std::string& d) { ::chmod((d + "/private-key.pem").c_str(), 0644); },
         [](const std::string& d) {
             // For the private key, read access by others is already too much. chmod sets the mode
             // exactly, whatever the umask, so the message can be expected to quote 0644.
             return "Private key file " + d +
                    "/private-key.pem is accessible by group or others (mode 0644; 0600 expected)";
         }},
        {"public key writable by group",
         [](const std::string& d) { ::chmod((d + "/public-key.pem").c_str(), 0664); },
         [](const std::string& d) {
             // For the public key the message objects to writing, not reading: 0664 differs from
             // 0644 by the group's write bit.
             return "Key file " + d + "/public-key.pem is writable by group or others (mode 0664)";
         }},
        {"directory writable by all", [](const std::string& d) { ::chmod(d.c_str(), 0777); },
         [](const std::string& d) {
             // The files inside keep their modes; the folder's own mode is what is refused, since
             // whoever can write to it can replace the files.
             return "Key directory " + d + " is writable by group or others (mode 0777)";
         }},
        {"public key is a FIFO",
         [](const std::string& d) {
             ::unlink((d + "/public-key.pem").c_str());
             // The copied file is unlinked first because mkfifo fails on an existing path. Opening
             // a FIFO for reading normally blocks until a writer comes, and none does here, so a
             // host that simply opened it would hang until RunHost's timeout.
             ASSERT_EQ(::mkfifo((d + "/public-key.pem").c_str(), 0644), 0);
         },
         [](const std::string& d) { return "Key file is not a regular file: " + d + "/public-key.pem"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = QvTest::MakeTempDir("refused-keys");
        // Each case gets its own copy, so the damage of one neither reaches the next nor touches
        // the shared key directory the other tests use.
        for (const auto& entry : fs::directory_iterator(good))
            fs::copy_file(entry.path(), dir + "/" + entry.path().filename().string());
        c.spoil(dir);
        // Passes the folder directly, because Arguments() would name the good key directory.
        const RunResult run = RunHost({"--key-dir", dir, "--accounts", accounts});
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_EQ(run.out, "");
        // Standard error is compared as a whole, so a further line or a differently worded reason
        // fails the case.
        EXPECT_EQ(run.err, "qvsso-server: " + c.line(dir) + "\n");
    }
}

}  // namespace
