// The tool's commands on the client library.
#include "client/tool/ToolCommands.h"

#include "client/ServerDirectory.h"
#include "client/tool/PasswordInput.h"
#include "client/tool/RequestCatalog.h"
#include "client/tool/ToolSupport.h"
#include "crypto/KeyMaterial.h"
#include "text/TextHelpers.h"

#include <json/writer.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>

namespace Quorvane {
namespace Client {

namespace {

std::string CompactJson(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

bool TakeValue(int argc, char** argv, int* index, const std::string& name, std::string* value,
               std::string* error) {
    const std::string argument = argv[*index];
    const size_t equals = argument.find('=');
    if (equals != std::string::npos) {
        *value = argument.substr(equals + 1);
        return true;
    }
    if (*index + 1 >= argc) {
        *error = "option " + name + " needs a value";
        return false;
    }
    *value = argv[++*index];
    return true;
}

}  // namespace

void PrintError(const std::string& text) {
    std::string line = text;
    for (char& c : line) {
        if (c == '\n' || c == '\r')
            c = ' ';
    }
    std::fprintf(stderr, "qvsso: %s\n", line.c_str());
    std::fflush(stderr);
}

bool ParseToolArguments(int argc, char** argv, ToolArguments* arguments, std::string* error) {
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const std::string name = argument.substr(0, argument.find('='));
        std::string value;
        if (argument == "--help" || argument == "-h") {
            arguments->command = "help";
        } else if (argument == "--version") {
            arguments->command = "version";
        } else if (argument == "--json") {
            arguments->json = true;
        } else if (argument == "--no-wait") {
            arguments->noWait = true;
        } else if (argument == "--accept-tos") {
            arguments->acceptTos = true;
        } else if (argument == "--device") {
            arguments->device = true;
        } else if (argument == "--no-browser") {
            arguments->noBrowser = true;
        } else if (argument == "--tcp") {
            arguments->options.loopbackOnly = true;
        } else if (name == "--server" || name == "--event-server" || name == "--key-dir" ||
                   name == "--user" || name == "--spec" || name == "--bits") {
            if (!TakeValue(argc, argv, &i, name, &value, error))
                return false;
            if (name == "--server") {
                arguments->options.serverName = value;
            } else if (name == "--event-server") {
                arguments->options.eventServerName = value;
            } else if (name == "--key-dir") {
                arguments->options.keyDirectory = value;
            } else if (name == "--user") {
                arguments->user = value;
            } else if (name == "--spec") {
                arguments->spec = value;
            } else {
                char* end = nullptr;
                const long bits = std::strtol(value.c_str(), &end, 10);
                if (value.empty() || *end != '\0' || bits <= 0 || bits > 16384) {
                    *error = "--bits needs a number of bits, e.g. 2048";
                    return false;
                }
                arguments->bits = static_cast<int>(bits);
            }
        } else if (argument.size() > 1 && argument[0] == '-') {
            *error = "unknown option " + argument + " (see qvsso --help)";
            return false;
        } else if (arguments->command.empty()) {
            arguments->command = argument;
        } else if (arguments->command != "help" && arguments->command != "version") {
            arguments->positional.push_back(argument);
        }
    }
    if (arguments->command.empty()) {
        *error = "no command given (see qvsso --help)";
        return false;
    }
    return true;
}

std::string UsageText() {
    std::ostringstream out;
    out << "Usage: qvsso [OPTIONS] COMMAND [ARGUMENTS]\n"
           "\n"
           "Talks to a running QvSSO server of the current user, found by name in the server registry.\n"
           "\n"
           "Commands:\n"
           "  servers [--json]              list the server registry: name, process, pid, port,\n"
           "                                executable, state, last request time\n"
           "  call REQUEST [BODY-JSON]      hand-shake, send REQUEST with BODY-JSON (default {}), print\n"
           "                                the answer's body; exit 0 when \"Result\" is true, 1 when false\n"
           "       [--no-wait] [--json]     --no-wait: send without waiting; --json: the whole answer\n"
           "  events [--json]               follow the event server, one event per line, until interrupted\n"
           "  login --user NAME             sign in (simulation); the password is read from the terminal\n"
           "       [--accept-tos]           without echo, or as one line from standard input when that is\n"
           "                                not a terminal; --accept-tos accepts the terms of service\n"
           "  login [--device|--no-browser] sign in at the identity provider (OpenID Connect): prints the\n"
           "                                sign-in address on stderr, the server opens the browser, and\n"
           "                                waits until the sign-in ends; --device: the device flow (a\n"
           "                                code to enter on another device); --no-browser: only print\n"
           "                                the address, then paste the address the browser ended on\n"
           "  logout                        sign out\n"
           "  status [--json]               sign-in state, user, provider, token expiry, secret store\n"
           "  sessions [--json]             the connected products: name, pid, since, last request,\n"
           "                                executable\n"
           "  token [--spec JSON]           get an OAuth2 access token and print it decrypted\n"
           "  keygen DIR [--bits N]         write fresh key material to DIR (RSA 2048 bits by default)\n"
           "\n"
           "Options:\n"
           "  --server NAME                 request server name (default "
        << DefaultServerName()
        << ")\n"
           "  --event-server NAME           event server name (default "
        << DefaultEventServerName()
        << ")\n"
           "  --key-dir DIR                 key material (default $QVSSO_KEY_DIR, else "
        << Quorvane::Crypto::DefaultKeyDirectory()
        << ")\n"
           "  --tcp                         reach the servers over loopback TCP through the registry,\n"
           "                                not over their UNIX sockets ($QVSSO_SOCKET, the socket folder)\n"
           "  --help, --version\n"
           "\n"
           "Exit status: 0 success, 1 the server answered \"Result\" false, 2 error (one line on stderr).\n"
           "\n"
           "Requests (body fields -> answer fields; [main]: runs on the server's main thread,\n"
           "[signed]: carries a signature made with the key material):\n";
    for (size_t i = 0; i < kRequestCatalogSize; ++i) {
        const RequestInfo& info = kRequestCatalog[i];
        out << "  " << info.name;
        if (info.mainThread)
            out << " [main]";
        if (info.isSigned)
            out << " [signed]";
        out << "\n      body: " << (*info.bodyFields != '\0' ? info.bodyFields : "-")
            << "\n      answer: " << (*info.responseFields != '\0' ? info.responseFields : "-") << "\n";
    }
    return out.str();
}

int RunServers(const ToolArguments& arguments) {
    RegistryListing listing;
    std::string error;
    if (!ReadServerRegistry(&listing, &error)) {
        PrintError(error);
        return kExitError;
    }
    // The records before the damage are real; what follows it is not listed.
    if (!listing.damage.empty())
        PrintError("the server registry " + listing.path + " was read only in part: " + listing.damage);
    if (listing.junkItems > 0)
        PrintError(std::to_string(listing.junkItems) + " items of the server registry " + listing.path +
                   " name neither a server nor a process and are not listed");
    const std::vector<ServerRecord>& records = listing.records;
    if (arguments.json) {
        Json::Value list(Json::arrayValue);
        for (const ServerRecord& record : records) {
            Json::Value item(Json::objectValue);
            item["serverName"] = record.serverName;
            item["processName"] = record.processName;
            item["pid"] = Json::UInt64(record.pid);
            item["port"] = record.port;
            item["executable"] = record.executable;
            item["state"] = record.alive ? "running" : "dead";
            item["lastRequestTime"] = Json::Int64(record.lastRequestTime);
            list.append(item);
        }
        std::cout << Quorvane::Text::WriteJson(list) << std::endl;
        return kExitOk;
    }
    std::vector<std::vector<std::string>> rows = {
        {"NAME", "PROCESS", "PID", "PORT", "STATE", "LAST REQUEST", "EXECUTABLE"}};
    for (const ServerRecord& record : records)
        rows.push_back({record.serverName, record.processName, std::to_string(record.pid),
                        std::to_string(record.port), record.alive ? "running" : "dead",
                        UtcText(record.lastRequestTime), record.executable});
    PrintTable(rows);
    return kExitOk;
}

int RunCall(const ToolArguments& arguments) {
    if (arguments.positional.empty() || arguments.positional.size() > 2) {
        PrintError("usage: qvsso call REQUEST [BODY-JSON]");
        return kExitError;
    }
    const std::string& name = arguments.positional[0];
    Json::Value body(Json::objectValue);
    if (arguments.positional.size() == 2 && !Quorvane::Text::ParseJson(arguments.positional[1], body)) {
        PrintError("BODY-JSON is not valid JSON: " + arguments.positional[1]);
        return kExitError;
    }
    SSOClient client(arguments.options);
    GoodbyeAtEnd bye(client);
    const CallResult answer = Ask(client, name, body, !arguments.noWait);
    if (!answer.ok)
        return kExitError;
    if (arguments.noWait)
        return kExitOk;
    if (arguments.json)
        std::cout << answer.text << std::endl;
    else
        std::cout << Quorvane::Text::WriteJson(answer.body.isNull() ? Json::Value(Json::objectValue)
                                                                    : answer.body)
                  << std::endl;
    return answer.result ? kExitOk : kExitResultFalse;
}

int RunEvents(const ToolArguments& arguments) {
    // SIGINT and SIGTERM are taken by sigwait below, so block them before any thread starts.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    const bool json = arguments.json;
    SSOClient client(arguments.options);
    std::string error;
    const bool started = client.StartEvents(
        [json](const Event& event) {
            std::string line;
            Json::Value whole;
            if (json && Quorvane::Text::ParseJson(event.text, whole))
                line = CompactJson(whole);
            else
                line = event.name + " " +
                       CompactJson(event.body.isNull() ? Json::Value(Json::objectValue) : event.body);
            std::fprintf(stdout, "%s\n", line.c_str());
            std::fflush(stdout);
        },
        [](ErrorCode code, const std::string& text) {
            if (code == ErrorCode::kNone)
                PrintError("event server is back");
            else
                PrintError(text + " (retrying)");
        },
        &error);
    if (!started) {
        PrintError(error);
        return kExitError;
    }
    PrintError("following the events of '" +
               (arguments.options.eventServerName.empty() ? DefaultEventServerName()
                                                          : arguments.options.eventServerName) +
               "' (interrupt to stop)");
    int signal = 0;
    sigwait(&stopSignals, &signal);
    client.StopEvents();
    return kExitOk;
}

int RunLogout(const ToolArguments& arguments) {
    SSOClient client(arguments.options);
    GoodbyeAtEnd bye(client);
    const CallResult answer = Ask(client, "Logout", Json::Value(Json::objectValue));
    if (!answer.ok)
        return kExitError;
    if (!answer.result) {
        const std::string reason = ErrorMessageOf(answer);
        PrintError("sign-out failed" + (reason.empty() ? std::string() : ": " + reason));
        return kExitResultFalse;
    }
    std::cout << "signed out" << std::endl;
    return kExitOk;
}

int RunToken(const ToolArguments& arguments) {
    Json::Value spec;
    if (!arguments.spec.empty() && (!Quorvane::Text::ParseJson(arguments.spec, spec) || !spec.isObject())) {
        PrintError("--spec is not a JSON object: " + arguments.spec);
        return kExitError;
    }
    SSOClient client(arguments.options);
    GoodbyeAtEnd bye(client);
    // OAuth2 is switched on per product session; this session wants it.
    Json::Value enable(Json::objectValue);
    if (spec.isObject())
        enable["OAuth2TokenSpec"] = spec;
    else
        enable["Enable"] = true;
    const CallResult enabled = Ask(client, "EnableOAuth2", enable);
    if (!enabled.ok)
        return kExitError;
    if (!enabled.result) {
        PrintError("the server did not switch OAuth2 on for this session");
        return kExitResultFalse;
    }
    Json::Value body(Json::objectValue);
    body["QueryIfNotAvailable"] = true;
    // On the server's socket the token comes as it is, so the tool reads no key material.
    body["InTheClear"] = true;
    if (spec.isObject())
        body["OAuth2TokenSpec"] = spec;
    const CallResult answer = Ask(client, "GetOAuth2AccessToken", body);
    if (!answer.ok)
        return kExitError;
    if (!answer.result) {
        PrintError("no OAuth2 token available (not signed in?)");
        return kExitResultFalse;
    }
    std::string token;
    std::string error;
    if (!client.DecryptOAuth2Token(answer.body, &token, &error)) {
        PrintError(error);
        return kExitError;
    }
    std::cout << token << std::endl;
    return kExitOk;
}

int RunKeygen(const ToolArguments& arguments) {
    if (arguments.positional.size() != 1) {
        PrintError("usage: qvsso keygen DIR [--bits N]");
        return kExitError;
    }
    std::string error;
    if (!Quorvane::Crypto::GenerateKeyMaterial(arguments.positional[0], arguments.bits, &error)) {
        PrintError(error);
        return kExitError;
    }
    std::cout << "key material (RSA " << arguments.bits << " bits) written to " << arguments.positional[0]
              << std::endl;
    return kExitOk;
}

}  // namespace Client
}  // namespace Quorvane
