/*
 * Runs a dbus-daemon for a test: it writes a configuration into a new temporary folder, starts the
 * daemon on it and reads the address that the daemon prints. A successful Start leaves that
 * address for clients to connect to; Stop clears it. The destructor calls Stop, so the bus ends
 * with its object. A separate search of PATH tells tests beforehand whether the daemon is there at
 * all.
 */
#include "PrivateBus.h"

#include "TestEnvironment.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace QvDBusTest {
namespace {

constexpr auto kAddressTimeout = std::chrono::seconds(20);

bool InPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        if (!folder.empty() && ::access((folder + "/" + program).c_str(), X_OK) == 0)
            return true;
    }
    return false;
}

}  // namespace

bool HaveDBusDaemon() {
    return InPath("dbus-daemon");
}

PrivateBus::~PrivateBus() {
    Stop();
}

bool PrivateBus::Start(const std::string& servicesDir, std::string& error) {
    static std::atomic<int> sequence{0};
    const std::string folder = QvTest::MakeTempDir("bus");
    // Abstract socket names are not files, so the temporary folder does not keep them apart.
    // Process id and counter do: process 4711 gets \"qvsso-test-bus-4711-0\", then
    // \"qvsso-test-bus-4711-1\".
    const std::string socketName =
        "qvsso-test-bus-" + std::to_string(::getpid()) + "-" + std::to_string(sequence.fetch_add(1));
    const std::string config = folder + "/bus.conf";
    {
        std::ofstream out(config);
        out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n"
               "  <type>session</type>\n"
               "  <listen>unix:abstract="
            << socketName << "</listen>\n";
        if (!servicesDir.empty())
            out << "  <servicedir>" << servicesDir << "</servicedir>\n";
        out << "  <auth>EXTERNAL</auth>\n"
               "  <policy context=\"default\">\n"
               "    <allow user=\"*\"/>\n"
               "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
               "    <allow eavesdrop=\"true\"/>\n"
               "    <allow own=\"*\"/>\n"
               "  </policy>\n"
               "</busconfig>\n";
        if (!out) {
            error = "cannot write " + config;
            return false;
        }
    }
    // Without --nofork the daemon could detach, and stopping the child would miss it. The address
    // goes to descriptor 1, where ReadLine picks it up.
    if (!daemon.Start({"dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"}, true, {},
                      error))
        return false;
    if (!daemon.ReadLine(address, kAddressTimeout) || address.empty()) {
        error = "dbus-daemon printed no address";
        daemon.Stop();
        return false;
    }
    return true;
}

void PrivateBus::Stop() {
    if (daemon.Pid() > 0)
        daemon.Stop();
    address.clear();
}

}  // namespace QvDBusTest
