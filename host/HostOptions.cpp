/*
 * Turns the command line into a HostOptions and composes the help text. ParseHostOptions walks the
 * arguments once and stores each accepted value straight into the caller's object; what depends on
 * several options is settled after the walk, so their order does not matter there. The first fault
 * ends the parse with false, and values stored before it stay in the object, so it is not fit for
 * use after a failure. Nothing is printed here: help and version are merely recorded for the
 * caller to act on.
 */
#include "host/HostOptions.h"

#include "crypto/AccountPlaces.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>

namespace {

constexpr int kMaxThreads = 256;

// Accepts plain decimal digits only: the scan refuses what strtoll alone would let through, such
// as leading blanks or a sign. `value` is written only on success.
bool ParseInteger(const std::string& text, long long minimum, long long maximum, long long& value) {
    // The largest long long, 9223372036854775807, has 19 digits, so longer text is refused at
    // once, even when only leading zeros make it longer.
    if (text.empty() || text.size() > 19)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
    }
    // strtoll reports overflow through errno and does not clear it on success, so a stale value
    // must be reset first. Nineteen digits can still overflow: 9999999999999999999 sets ERANGE and
    // is refused.
    errno = 0;
    char* end = nullptr;
    const long long parsed = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || parsed < minimum || parsed > maximum)
        return false;
    value = parsed;
    return true;
}

}  // namespace

bool ParseHostOptions(int argc, const char* const* argv, HostOptions& options, std::string& error) {
    // These record that a name was given; comparing with the default could not tell an explicit
    // `--server-name QvSSOServer` from none, and the account's name would then replace it.
    bool namedServer = false;
    bool namedEventServer = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            continue;
        }
        if (arg == "--version") {
            options.version = true;
            continue;
        }
        if (arg == "--allow-second") {
            options.allowSecond = true;
            continue;
        }
        // A single dash ends here too: `-x` is an unexpected argument, while a bare `--` passes
        // and is refused below as an unknown option.
        if (arg.rfind("--", 0) != 0) {
            error = "unexpected argument '" + arg + "'";
            return false;
        }
        std::string name = arg;
        std::string value;
        bool hasValue = false;
        // Only the first `=` splits, so `--log-file=a=b.log` gives the value `a=b.log`. The flags
        // above are compared whole, so `--help=1` gets here as the name `--help` and is refused as
        // unknown.
        if (const size_t eq = arg.find('='); eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            hasValue = true;
        }
        // Checked before a value is taken, so that a misspelt last option is reported as unknown
        // and not as lacking a value. A name added here also needs a branch below; without one its
        // value would be accepted and dropped.
        const bool known = name == "--server-name" || name == "--event-server-name" ||
                           name == "--process-name" || name == "--threads" || name == "--key-dir" ||
                           name == "--accounts" || name == "--exit-when-idle" || name == "--log-config" ||
                           name == "--identity-provider" || name == "--log-file" || name == "--secret-store" ||
                           name == "--max-request-bytes" || name == "--max-connections" || name == "--account";
        if (!known) {
            error = "unknown option '" + name + "'";
            return false;
        }
        if (!hasValue) {
            if (i + 1 >= argc) {
                error = "option " + name + " needs a value";
                return false;
            }
            // Takes the next argument whatever it looks like and steps over it: `--log-file
            // --help` names a log file `--help`.
            value = argv[++i];
        }
        if (name == "--threads") {
            long long threads = 0;
            if (!ParseInteger(value, 0, kMaxThreads, threads)) {
                error = "--threads needs a whole number from 0 to " + std::to_string(kMaxThreads) +
                        ", not '" + value + "'";
                return false;
            }
            options.threads = static_cast<int>(threads);
            continue;
        }
        if (name == "--exit-when-idle") {
            long long seconds = 0;
            if (!ParseInteger(value, 0, std::numeric_limits<unsigned int>::max(), seconds)) {
                error = "--exit-when-idle needs a whole number of seconds, not '" + value + "'";
                return false;
            }
            options.exitWhenIdleSeconds = seconds;
            continue;
        }
        if (name == "--secret-store") {
            if (value != "auto" && value != "secret-service" && value != "file") {
                error = "--secret-store must be secret-service, file or auto, not '" + value + "'";
                return false;
            }
            options.secretStore = value;
            continue;
        }
        if (name == "--max-request-bytes" || name == "--max-connections") {
            // Both limits share one path: the flag picks the upper bound (67108864 bytes or
            // 1048576 connections) and, through a conditional expression used as assignment
            // target, the field. Zero is refused, unlike for --threads.
            const bool bytes = name == "--max-request-bytes";
            const long long largest =
                bytes ? HostOptions::kLargestMaxRequestBytes : HostOptions::kLargestMaxConnections;
            long long limit = 0;
            if (!ParseInteger(value, 1, largest, limit)) {
                error = name + " needs a whole number from 1 to " + std::to_string(largest) + ", not '" +
                        value + "'";
                return false;
            }
            (bytes ? options.maxRequestBytes : options.maxConnections) = limit;
            continue;
        }
        // The branches above refuse an empty value by their own checks; this one covers the text
        // options. An empty keyDirectory, for instance, stands for the default, so `--key-dir=`
        // would otherwise select it silently.
        if (value.empty()) {
            error = "option " + name + " needs a non-empty value";
            return false;
        }
        if (name == "--account") {
            if (!Quorvane::Crypto::CheckAccountName(value, &error))
                return false;
            options.account = value;
        } else if (name == "--server-name") {
            options.serverName = value;
            namedServer = true;
        } else if (name == "--event-server-name") {
            options.eventServerName = value;
            namedEventServer = true;
        }
        else if (name == "--process-name")
            options.processName = value;
        else if (name == "--key-dir")
            options.keyDirectory = value;
        else if (name == "--accounts")
            options.accountsFile = value;
        else if (name == "--identity-provider")
            options.identityProviderFile = value;
        else if (name == "--log-config")
            options.logConfigFile = value;
        else if (name == "--log-file")
            options.logFile = value;
    }
    if (!options.account.empty()) {
        // Done after the loop so that `--server-name X --account work` and the reverse order
        // agree: X is kept and only the event server's name comes from the account.
        const Quorvane::Crypto::AccountPlaces places = Quorvane::Crypto::PlacesOfAccount(options.account);
        if (!namedServer)
            options.serverName = places.serverName;
        if (!namedEventServer)
            options.eventServerName = places.eventServerName;
    }
    // ConfigureHostLogging ignores the log file when it has a configuration file, so the pair is
    // refused rather than one of them dropped silently.
    if (!options.logConfigFile.empty() && !options.logFile.empty()) {
        error = "--log-file and --log-config exclude each other";
        return false;
    }
    // The registry matches names without regard to case.
    auto lower = [](std::string text) {
        // The cast to unsigned char is needed because tolower is undefined for negative values
        // other than EOF, which bytes above 127 become where char is signed.
        for (char& c : text)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    // Compared last, once defaults, given names and account names have settled:
    // `--event-server-name qvssoserver` alone collides with the default QvSSOServer.
    if (lower(options.serverName) == lower(options.eventServerName)) {
        error = "the server name and the event server name must differ";
        return false;
    }
    return true;
}

// The first literal is wrapped in std::string because + cannot join a literal and a character
// pointer. Default names and request limits come from HostOptions and follow it, but the 10 MiB
// and the 3 older files are typed in and must change together with kLogFileMaxBytes and
// kLogFileBackups.
std::string HostUsage() {
    return std::string(
               "usage: qvsso-server [options]\n"
               "Runs the QvSSO single-sign-on server on the simulated web-services library.\n"
               "\n"
               "  --account NAME            run the server of the named account NAME (a-z, 0-9, - and _,\n"
           "                            at most 32): servers QvSSOServer-NAME and QvSSOEventServer-NAME,\n"
           "                            key material and accounts file in ~/.config/qvsso/NAME (where its\n"
           "                            unit reads provider.json), log and secrets in\n"
           "                            ~/.local/state/qvsso/NAME, secret-store entries of the service\n"
           "                            qvsso-NAME (default: the unnamed account)\n"
           "  --server-name NAME        request server name in the server registry (default ") +
           HostOptions::kDefaultServerName +
           ")\n"
           "  --event-server-name NAME  event server name (default " +
           HostOptions::kDefaultEventServerName +
           ")\n"
           "  --process-name NAME       process name recorded with both servers (default " +
           HostOptions::kDefaultProcessName +
           ")\n"
           "  --threads N               request handler threads, 0 for the default of 2 (default 0)\n"
           "  --key-dir DIR             key material directory (default: $QVSSO_KEY_DIR, else\n"
           "                            ~/.config/qvsso/keys, created with fresh keys on first run)\n"
           "  --accounts FILE           accounts file of the web-services library (default:\n"
           "                            ~/.config/qvsso/accounts.json, created with one demo account)\n"
           "  --identity-provider FILE  sign in at the OpenID Connect provider of this provider file\n"
           "                            instead of the simulated accounts (--accounts is then unused)\n"
           "  --secret-store STORE      where the sign-in at the identity provider is kept between runs:\n"
           "                            secret-service (the desktop keyring), file (an encrypted file in\n"
           "                            the per-user state folder) or auto (the keyring when it can be\n"
           "                            used, else the file; default)\n"
           "  --exit-when-idle SECONDS  exit once the server has been idle that long (default 0: never)\n"
           "  --log-file FILE           log file, rolled over at 10 MiB with 3 older files kept (default:\n"
           "                            ~/.local/state/qvsso/qvsso-server.log); Warn and above also\n"
           "                            go to stderr\n"
           "  --log-config FILE         log4cplus properties file, instead of the log file and stderr\n"
           "  --max-request-bytes N     largest request payload read; larger ones are refused unread\n"
           "                            (default " +
           std::to_string(HostOptions::kDefaultMaxRequestBytes) + ", at most " +
           std::to_string(HostOptions::kLargestMaxRequestBytes) +
           ")\n"
           "  --max-connections N       connections each server holds at once; further ones are\n"
           "                            closed at once (default " +
           std::to_string(HostOptions::kDefaultMaxConnections) +
           ")\n"
           "  --allow-second            start even when a server of the same names already runs\n"
           "                            (otherwise refused with exit status 1, naming it)\n"
           "  --help                    this text\n"
           "  --version                 the program's version\n"
           "\n"
           "Only processes of the user the server runs as may connect; others are refused.\n"
           "When the server accepts connections, one line goes to standard output (nothing else does):\n"
           "  ready request=127.0.0.1:<port> event=127.0.0.1:<port> log=<log file>\n"
           "(without \" log=...\" under --log-config).\n"
           "SIGINT and SIGTERM stop it in order (exit status 0). Bad options or key material: status 2;\n"
           "a server of the same names already running (without --allow-second): status 1.\n";
}
