// The desktop ways of showing the sign-in page: the portal opener against a stand-in portal on
// a private session bus (answering, absent, silent, no bus at all), the fall-through to the next
// way with one line each, and the user-manager opener against a stand-in systemd-run.
#include "ChildProcess.h"
#include "TestEnvironment.h"
#include "webservices/oidc/browser/DesktopOpeners.h"
#include "webservices/oidc/browser/PortalOpener.h"
#include "webservices/oidc/browser/UserManagerOpener.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>

namespace {

using namespace Quorvane::WebServices;
using namespace std::chrono_literals;

const std::string kUrl = "http://127.0.0.1:4444/auth?client_id=qvsso&state=s%20t&redirect_uri=x";

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteScript(const std::string& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0700);
}

// An opener that shows every page, for the end of a chain.
class RecordingOpener : public IUrlOpener {
public:
    std::string Name() const override { return "the recorder"; }
    bool Open(const std::string& url, std::string&) override {
        urls.push_back(url);
        return true;
    }
    std::vector<std::string> urls;
};

// A session bus of the test's own, with a stand-in portal when a test starts one.
class DesktopOpenersTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = QvTest::MakeTempDir("bus");
        std::string error;
        ASSERT_TRUE(bus.Start({QVSSO_DBUS_DAEMON, "--session", "--nofork", "--print-address=1",
                               "--address=unix:path=" + folder + "/bus"},
                              false, {}, error))
            << error;
        ASSERT_TRUE(bus.ReadLine(address, 20s)) << "no address from dbus-daemon";
    }

    void StartPortal(bool silent) {
        std::vector<std::string> argv = {QVSSO_STANDIN_PORTAL, address, folder + "/opened"};
        if (silent)
            argv.push_back("--silent");
        std::string error;
        ASSERT_TRUE(portal.Start(argv, false, {}, error)) << error;
        std::string line;
        ASSERT_TRUE(portal.ReadLine(line, 20s));
        ASSERT_EQ(line, "ready");
    }

    std::string folder;
    std::string address;
    QvTest::ChildProcess bus;
    QvTest::ChildProcess portal;
};

TEST_F(DesktopOpenersTest, PortalShowsThePageOrTheNextWayDoesWithOneLineWhy) {
    enum class Portal { kAnswering, kNone, kSilent, kNoBus };
    struct Case {
        const char* name;
        Portal portal;
        const char* whyHas;  // null: the portal shows the page
    };
    const Case cases[] = {
        {"portal answers", Portal::kAnswering, nullptr},
        {"no portal on the bus", Portal::kNone, "no desktop portal on the session bus"},
        {"portal never answers", Portal::kSilent, "no answer within 300 ms"},
        {"no bus", Portal::kNoBus, "the session bus cannot be reached"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        portal.Stop();
        std::remove((folder + "/opened").c_str());
        if (c.portal == Portal::kAnswering || c.portal == Portal::kSilent)
            StartPortal(c.portal == Portal::kSilent);
        const std::string busAddress =
            c.portal == Portal::kNoBus ? "unix:path=" + folder + "/nobody-listens" : address;

        UrlOpeners openers;
        openers.push_back(std::make_unique<PortalOpener>(busAddress, 300));
        auto recorder = std::make_unique<RecordingOpener>();
        RecordingOpener* recorded = recorder.get();
        openers.push_back(std::move(recorder));
        std::vector<std::string> notes;
        std::string way;
        ASSERT_TRUE(OpenOnDesktop(openers, kUrl, [&](const std::string& line) { notes.push_back(line); }, way));
        if (c.whyHas == nullptr) {
            EXPECT_EQ(way, "the desktop portal");
            EXPECT_TRUE(notes.empty());
            EXPECT_TRUE(recorded->urls.empty());
            EXPECT_EQ(ReadFile(folder + "/opened"), kUrl + "\n");
            continue;
        }
        EXPECT_EQ(way, "the recorder");
        EXPECT_EQ(recorded->urls, std::vector<std::string>{kUrl});
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_EQ(notes[0].rfind("The sign-in page could not be shown through the desktop portal: ", 0), 0u)
            << notes[0];
        EXPECT_NE(notes[0].find(c.whyHas), std::string::npos) << notes[0];
    }
}

TEST(PortalOpenerTest, SessionBusComesFromTheEnvironmentNeverFromAnAutolaunch) {
    const std::string runtime = QvTest::MakeTempDir("runtime");
    QvTest::SetEnv("XDG_RUNTIME_DIR", runtime);
    QvTest::SetEnv("DBUS_SESSION_BUS_ADDRESS", "");
    EXPECT_EQ(PortalOpener::SessionBusAddress(), "");  // no socket there
    QvTest::SetEnv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/elsewhere");
    EXPECT_EQ(PortalOpener::SessionBusAddress(), "unix:path=/run/elsewhere");
}

TEST(UserManagerOpenerTest, OnlyAServiceOfTheUserManagerUsesIt) {
    struct Case {
        const char* managerPid;
        const char* invocationId;
        long parent;
        bool under;
    };
    const Case cases[] = {
        {"1234", "8c1f", 1234, true},  {"1234", "8c1f", 999, false}, {"1234", "", 1234, false},
        {nullptr, "8c1f", 1234, false}, {"1234", nullptr, 1234, false}, {"12x4", "8c1f", 12, false},
        {"1", "8c1f", 1, false},  // the system manager's children are not user services
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.managerPid ? c.managerPid : "(none)") + " " + std::to_string(c.parent));
        EXPECT_EQ(UserManagerOpener::UnderUserManager(c.managerPid, c.invocationId, c.parent), c.under);
    }
}

TEST(UserManagerOpenerTest, AsksTheManagerToStartTheBrowserWithinItsLimit) {
    const std::string folder = QvTest::MakeTempDir("systemd-run");
    struct Case {
        const char* name;
        const char* script;   // the stand-in systemd-run's body; null: no such program
        const char* whyHas;   // null: it started the browser
    };
    const Case cases[] = {
        {"started", "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/arguments\"", nullptr},
        {"manager refuses", "exit 1", "ended with status 1"},
        {"manager never answers", "exec sleep 600", "did not finish within 300 ms"},
        {"no systemd-run", nullptr, "cannot start"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string program = folder + "/" + c.name;
        if (c.script != nullptr)
            WriteScript(program, c.script);
        UserManagerOpener opener({"firefox", "--new-window"}, 300, program);
        std::string error;
        const bool opened = opener.Open(kUrl, error);
        if (c.whyHas == nullptr) {
            EXPECT_TRUE(opened) << error;
            EXPECT_EQ(ReadFile(folder + "/arguments"),
                      "--user\n--quiet\n--collect\n--description=QvSSO sign-in page\n--property=Type=exec\n"
                      "--property=ExitType=cgroup\n--\nfirefox\n--new-window\n" +
                          kUrl + "\n");
        } else {
            EXPECT_FALSE(opened);
            EXPECT_NE(error.find(c.whyHas), std::string::npos) << error;
        }
    }
}

}  // namespace
