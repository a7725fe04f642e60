// qvsso-server: the host program of the QvSSO server. Prepares the key material and the
// accounts of the simulated web-services library, runs one SSOServer in a Qt event loop on the
// main thread and stops it in order on SIGINT or SIGTERM. See --help.
#include "crypto/AccountPlaces.h"
#include "host/HostFiles.h"
#include "host/HostLogging.h"
#include "host/HostOptions.h"
#include "host/HostOutput.h"
#include "host/ProcessLimits.h"
#include "host/RunningServer.h"
#include "host/ServerHost.h"
#include "host/SignalWatcher.h"
#include "webservices/ActiveBackend.h"
#include "webservices/WebServicesSimulator.h"
#include "webservices/oidc/OidcBackend.h"

#include "qvsso/Version.h"

#include <log4cplus/initializer.h>

#include <QCoreApplication>

#include <cstdio>
#include <memory>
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

    if (!RaiseDescriptorLimit(error))
        std::fprintf(stderr, "qvsso-server: %s\n", error.c_str());

    // From here on standard output holds the ready line only; the libraries' lines that go to
    // standard output reach standard error.
    ReserveStandardOutput();

    // A second server of the same names would leave products to pick one of two records.
    std::string running;
    if (!options.allowSecond && FindRunningServer(options.serverName, options.eventServerName, running)) {
        return Fail(1, "a server of these names already runs: " + running +
                           "; stop it first, or give --allow-second to run another beside it");
    }

    log4cplus::Initializer logInitializer;
    std::string logFile;
    // A named account keeps its files apart from the unnamed one's; the given ones still win.
    const std::string& account = options.account;
    if (!ConfigureHostLogging(options.logConfigFile, options.logFile, logFile, error, account))
        return Fail(kBadUsage, error);

    std::string keyDirectory;
    std::vector<std::string> notes;
    if (!PrepareKeyDirectory(options.keyDirectory, keyDirectory, notes, error, account))
        return Fail(kBadUsage, error);
    for (const std::string& note : notes)
        std::fprintf(stderr, "qvsso-server: %s\n", note.c_str());
    UseKeyDirectory(keyDirectory);

    std::string accountsFile;
    bool accountsCreated = false;
    if (options.identityProviderFile.empty() &&
        !PrepareAccountsFile(options.accountsFile, accountsFile, accountsCreated, error, account))
        return Fail(kBadUsage, error);
    if (accountsCreated) {
        std::fprintf(stderr,
                     "qvsso-server: created the accounts file %s with the demo account \"demo\" "
                     "(its password is in the file)\n",
                     accountsFile.c_str());
    }

    QCoreApplication app(argc, argv);
    // The web-services library must be initialised before the server starts: on the OpenID
    // Connect backend with --identity-provider, else on the simulation.
    std::unique_ptr<Quorvane::WebServices::OidcBackend> identityProvider;
    if (!options.identityProviderFile.empty()) {
        // The provider file first: a mistake in it is the likelier one, and it needs no secret.
        Quorvane::Oidc::OidcProviderConfig providerConfig;
        if (!Quorvane::WebServices::OidcBackend::ReadProviderFile(options.identityProviderFile, providerConfig, error))
            return Fail(kBadUsage, "identity provider file " + options.identityProviderFile + ": " + error);
        Quorvane::WebServices::OidcBackendOptions backendOptions;
        const Quorvane::Crypto::AccountPlaces places = Quorvane::Crypto::PlacesOfAccount(account);
        backendOptions.secretService = places.secretService;
        if (!Quorvane::WebServices::OidcBackend::OpenSecretStore(options.secretStore, keyDirectory, backendOptions,
                                                                 error, account.empty() ? std::string() : places.stateFolder))
            return Fail(kBadUsage, error);
        identityProvider = std::make_unique<Quorvane::WebServices::OidcBackend>(providerConfig, backendOptions);
        Quorvane::WebServices::SetActiveBackend(identityProvider.get());
    } else if (!Quorvane::WebServices::WebServicesSimulator::Initialize(accountsFile, &error)) {
        return Fail(kBadUsage, "cannot load the accounts file " + accountsFile + ": " + error);
    }

    SignalWatcher signalWatcher;
    if (!signalWatcher.Installed())
        return Fail(1, "cannot install the signal handlers");

    int status = 0;
    {
        ServerHost host(options, logFile);
        QObject::connect(&signalWatcher, &SignalWatcher::Received, &host, [&host](int) { host.Quit(0); });
        if (!host.Start())
            return Fail(1, "the server did not start (see the log" + (logFile.empty() ? "" : " " + logFile) + ")");
        status = QCoreApplication::exec();
        host.StopServer();
    }
    if (identityProvider) {
        Quorvane::WebServices::SetActiveBackend(nullptr);
        identityProvider->Shutdown();
    } else {
        Quorvane::WebServices::WebServicesSimulator::Reset();
    }
    return status;
}
