// Choosing the secret store: auto falls back to the encrypted file when there is no session bus
// and says why, without waiting; forced choices open their store or fail with a clear reason.
#include "TestEnvironment.h"

#include "webservices/oidc/secrets/FileSecretStore.h"
#include "webservices/oidc/secrets/OpenSecretStore.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace Quorvane::Secrets;

namespace {

// Points the store options at state and key directories under one temporary root, and the
// environment at a session bus that does not exist. Each test changes only what it needs (bus
// address, time limit, directory mode) before it calls OpenSecretStore, then reads the outcome
// from the store pointer, fellBack, description and error.
class OpenSecretStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string root = QvTest::MakeTempDir("choice");
        options.stateDirectory = root + "/state";
        options.keyDirectory = root + "/keys";
        // Far longer than any answer: a store that waited for the bus would report a time-out.
        options.secretServiceLimitMs = 60000;
        // D-Bus autolaunch needs an X display, so an empty DISPLAY keeps it from supplying a bus
        // when a case leaves the address empty.
        QvTest::SetEnv("DISPLAY", "");
        // Nothing creates this socket, so connecting fails at once. Tests that set no address of
        // their own rely on it.
        QvTest::SetEnv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + root + "/no-such-bus");
    }

    SecretStoreOptions options;
};

TEST_F(OpenSecretStoreTest, AutoFallsBackToTheFileWithoutASessionBus) {
    struct Case {
        const char* name;
        std::string busAddress;
        const char* reason;
    };
    // Three inputs, two reasons: an empty address counts as having no session bus, while a missing
    // socket and an unparsable address both count as a bus that cannot be reached.
    const std::vector<Case> cases = {
        {"bus address not set", "", "no Secret Service is reachable (there is no session bus"},
        {"bus socket missing", "unix:path=" + QvTest::MakeTempDir("bus") + "/gone",
         "no Secret Service is reachable (the session bus cannot be reached"},
        {"bus address malformed", "not-an-address",
         "no Secret Service is reachable (the session bus cannot be reached"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QvTest::SetEnv("DBUS_SESSION_BUS_ADDRESS", c.busAddress);
        const OpenedSecretStore opened = OpenSecretStore(SecretStoreChoice::kAuto, options);
        ASSERT_TRUE(opened.store) << opened.error;
        EXPECT_EQ(opened.store->Name(), "file");
        EXPECT_TRUE(opened.fellBack);
        // rfind with start position 0 can match only at the very beginning, so a result of 0 means
        // the description starts with this text. The reason for the fallback follows the colon and
        // is checked next.
        EXPECT_EQ(
            opened.description.rfind("Secrets are kept in the encrypted file " + options.stateDirectory +
                                         "/" + FileSecretStore::kFileName + ": ",
                                     0),
            0u)
            << opened.description;
        EXPECT_NE(opened.description.find(c.reason), std::string::npos) << opened.description;
        // These are the words of a time-out. Their absence shows that the failed connection ended
        // the attempt, not the 60 s limit.
        EXPECT_EQ(opened.description.find("did not answer"), std::string::npos) << opened.description;

        std::string error;
        // Writing an entry shows that the fallback store works and was not merely opened. The
        // three cases share the same directories, so later ones open them again.
        ASSERT_TRUE(
            opened.store->Store({"refresh-token", "https://id.example.test", "alice"}, "s3cret", &error))
            << error;
    }
}

// A session bus socket that takes connections and never says a word: the handshake hangs.
class SilentBus {
public:
    // Listens but never accepts: the kernel still completes connections up to the backlog, so a
    // client connects and then waits for a handshake reply that does not come.
    explicit SilentBus(const std::string& path) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Leaves the last byte of the zeroed array as terminator. The path must be shorter than
        // sun_path, or the socket would be bound to a cut-off name that clients do not use.
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        listening = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    ::listen(fd, 16) == 0;
    }
    ~SilentBus() {
        if (fd >= 0)
            ::close(fd);
    }
    bool Listening() const { return listening; }

private:
    int fd = -1;
    bool listening = false;
};

TEST_F(OpenSecretStoreTest, AutoFallsBackWithinTheLimitWhenTheBusDoesNotAnswer) {
    const std::string socket = QvTest::MakeTempDir("silent") + "/bus";
    SilentBus bus(socket);
    ASSERT_TRUE(bus.Listening());
    QvTest::SetEnv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket);
    // Replaces the 60 s from SetUp, because here only the limit can end the wait. 300 ms appears
    // in the description as 0.3 s.
    options.secretServiceLimitMs = 300;

    const OpenedSecretStore opened = OpenSecretStore(SecretStoreChoice::kAuto, options);
    ASSERT_TRUE(opened.store) << opened.error;
    EXPECT_EQ(opened.store->Name(), "file");
    EXPECT_TRUE(opened.fellBack);
    EXPECT_NE(opened.description.find(
                  "no Secret Service is reachable (the Secret Service did not answer within 0.3 s"),
              std::string::npos)
        << opened.description;
}

TEST_F(OpenSecretStoreTest, ForcedChoicesOpenTheirStoreOrFailClearly) {
    OpenedSecretStore file = OpenSecretStore(SecretStoreChoice::kFile, options);
    ASSERT_TRUE(file.store) << file.error;
    EXPECT_EQ(file.store->Name(), "file");
    EXPECT_FALSE(file.fellBack);
    EXPECT_EQ(file.description, "Secrets are kept in the encrypted file " + file.store->Location() +
                                    " (chosen with --secret-store file)");

    const OpenedSecretStore service = OpenSecretStore(SecretStoreChoice::kSecretService, options);
    EXPECT_FALSE(service.store);
    EXPECT_NE(
        service.error.find("The Secret Service was chosen for secrets but cannot be used: the session bus "
                           "cannot be reached"),
        std::string::npos)
        << service.error;
    EXPECT_NE(service.error.find("--secret-store file"), std::string::npos) << service.error;

    // Neither store usable: the reasons of both.
    ::chmod(options.stateDirectory.c_str(), 0755);
    const OpenedSecretStore none = OpenSecretStore(SecretStoreChoice::kAuto, options);
    EXPECT_FALSE(none.store);
    EXPECT_NE(none.error.find("no Secret Service is reachable (the session bus"), std::string::npos)
        << none.error;
    EXPECT_NE(none.error.find("is accessible by group or others"), std::string::npos) << none.error;
    file = OpenSecretStore(SecretStoreChoice::kFile, options);
    EXPECT_FALSE(file.store);
    EXPECT_NE(file.error.find("is accessible by group or others"), std::string::npos) << file.error;
}

TEST(SecretStoreChoiceTest, ParsesTheOptionValues) {
    const std::vector<std::pair<std::string, SecretStoreChoice>> valid = {
        {"auto", SecretStoreChoice::kAuto},
        {"secret-service", SecretStoreChoice::kSecretService},
        {"file", SecretStoreChoice::kFile},
    };
    for (const auto& [text, expected] : valid) {
        // Differs from the expected value for auto and secret-service, so a parser that returned
        // true without setting the choice would be noticed.
        SecretStoreChoice choice = SecretStoreChoice::kFile;
        std::string error;
        EXPECT_TRUE(ParseSecretStoreChoice(text, &choice, &error)) << text;
        EXPECT_EQ(choice, expected) << text;
    }
    // Matching is exact: no default for an empty value, no case folding and no trimming. The error
    // quotes the input, which makes the trailing space in "file " visible.
    for (const std::string text : {"", "Auto", "keyring", "file "}) {
        SecretStoreChoice choice = SecretStoreChoice::kAuto;
        std::string error;
        EXPECT_FALSE(ParseSecretStoreChoice(text, &choice, &error)) << text;
        EXPECT_NE(error.find("--secret-store must be secret-service, file or auto, not \"" + text + "\""),
                  std::string::npos)
            << error;
    }
}

}  // namespace
