// qvsso-server: the host program of the QvSSO server. Prepares the key material and the
// accounts of the simulated web-services library, runs one SSOServer in a Qt event loop on the
// main thread and stops it in order on SIGINT or SIGTERM. See --help.
#include "host/HostFiles.h"
#include "host/HostLogging.h"
#include "host/HostOptions.h"
#include "host/ProcessLimits.h"
#include "host/ServerHost.h"
#include "host/SignalWatcher.h"
#include "webservices/WebServicesSimulator.h"

#include "qvsso/Version.h"

#include <log4cplus/initializer.h>

#include <QCoreApplication>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Setup failures before the signal handlers go in end with this status, be it a bad option, the
// logging, the keys or the accounts. Later failures return 1.
constexpr int kBadUsage = 2;

int Fail(int status, const std::string& text) {
    std::fprintf(stderr, "qvsso-server: %s\n", text.c_str());
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    HostOptions options;
    std::string error;
    if (!ParseHostOptions(argc, argv, options, error))
        return Fail(kBadUsage, error + " (see --help)");
    if (options.help) {
        std::fputs(HostUsage().c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::printf("qvsso-server %s\n", QVSSO_VERSION);
        return 0;
    }

    // Failing to raise the limit is only reported; the server goes on with the limit it has.
    if (!RaiseDescriptorLimit(error))
        std::fprintf(stderr, "qvsso-server: %s\n", error.c_str());

    // Locals are destroyed in reverse order, so declaring this ahead of the watcher and the host
    // keeps logging usable until both are gone.
    log4cplus::Initializer logInitializer;
    if (!ConfigureHostLogging(options.logConfigFile, error))
        return Fail(kBadUsage, error);

    std::string keyDirectory;
    std::vector<std::string> notes;
    if (!PrepareKeyDirectory(options.keyDirectory, keyDirectory, notes, error))
        return Fail(kBadUsage, error);
    // The notes are not errors: they are printed and the start continues.
    for (const std::string& note : notes)
        std::fprintf(stderr, "qvsso-server: %s\n", note.c_str());
    UseKeyDirectory(keyDirectory);

    std::string accountsFile;
    bool accountsCreated = false;
    if (!PrepareAccountsFile(options.accountsFile, accountsFile, accountsCreated, error))
        return Fail(kBadUsage, error);
    if (accountsCreated) {
        std::fprintf(stderr,
                     "qvsso-server: created the accounts file %s with the demo account \"demo\" "
                     "(its password is in the file)\n",
                     accountsFile.c_str());
    }

    // Created before the signal watcher and the host, and destroyed after them, so that their Qt
    // objects live within the application's lifetime.
    QCoreApplication app(argc, argv);
    // The web-services library must be initialised before the server starts.
    if (!Quorvane::WebServices::WebServicesSimulator::Initialize(accountsFile, &error))
        return Fail(kBadUsage, "cannot load the accounts file " + accountsFile + ": " + error);

    SignalWatcher signalWatcher;
    if (!signalWatcher.Installed())
        return Fail(1, "cannot install the signal handlers");

    int status = 0;
    {
        // The inner block destroys the host before Reset() clears the web-services library the
        // server works with.
        ServerHost host(options);
        // With the host as context object, the connection ends when the host is destroyed. The
        // signal number is dropped, so both signals ask for exit status 0.
        QObject::connect(&signalWatcher, &SignalWatcher::Received, &host, [&host](int) { host.Quit(0); });
        if (!host.Start())
            return Fail(1, "the server did not start (see the log)");
        status = QCoreApplication::exec();
        // Runs once exec() has returned, while the host, the application and logging all still
        // exist.
        host.StopServer();
    }
    Quorvane::WebServices::WebServicesSimulator::Reset();
    return status;
}
