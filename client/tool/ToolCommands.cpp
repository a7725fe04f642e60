// The tool's commands on the client library.
#include "client/tool/ToolCommands.h"

#include "client/ServerDirectory.h"
#include "client/tool/CommandCatalog.h"
#include "client/tool/PasswordInput.h"
#include "client/tool/RequestCatalog.h"
#include "client/tool/ToolSupport.h"
#include "crypto/AccountPlaces.h"
#include "crypto/KeyMaterial.h"
#include "text/TextHelpers.h"

#include <json/writer.h>
#include <pthread.h>
#include <signal.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>

namespace Quorvane {
namespace Client {

namespace {

// Turns the command line into one ToolArguments value and carries out the commands that take it.
// Those that send requests open a client from the parsed options, send through Ask, and leave the
// end of the session to GoodbyeAtEnd; following events uses a client without that guard, and
// listing servers or writing keys needs no client. Results go to standard output and messages
// through PrintError to standard error, so output can be piped. The exit code tells a refusal by
// the server from a failure to get an answer. The empty indentation here keeps a JSON value on one
// line.
std::string CompactJson(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

// Accepts "--name=value" and "--name value". In the second form *index moves on to the value, so
// that the caller's loop does not read it again as an argument.
bool TakeValue(int argc, char** argv, int* index, const std::string& name, std::string* value,
               std::string* error) {
    const std::string argument = argv[*index];
    // Only the first '=' separates, so a value may contain more of them: --spec={"a":"b=c"} keeps
    // "b=c". "--user=" counts as given, with an empty value.
    const size_t equals = argument.find('=');
    if (equals != std::string::npos) {
        *value = argument.substr(equals + 1);
        return true;
    }
    // Only a missing argument is refused. The next one is taken whatever it looks like, so "--user
    // --json" makes "--json" the user.
    if (*index + 1 >= argc) {
        *error = "option " + name + " needs a value";
        return false;
    }
    *value = argv[++*index];
    return true;
}

}  // namespace

// Line breaks in the text become blanks, so one call gives exactly one line on standard error, as
// the help text promises. The text is passed as an argument of the format, so percent signs in it
// are printed as they are.
void PrintError(const std::string& text) {
    std::string line = text;
    for (char& c : line) {
        if (c == '\n' || c == '\r')
            c = ' ';
    }
    std::fprintf(stderr, "qvsso: %s\n", line.c_str());
    std::fflush(stderr);
}

namespace {

bool IsShellName(const std::string& name) {
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0])))
        return false;
    for (char c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_')
            return false;
    }
    return true;
}

bool ParseSeconds(const std::string& text, long long* seconds) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *seconds = std::stoll(text);
    return true;
}

}  // namespace

bool ParseToolArguments(int argc, char** argv, ToolArguments* arguments, std::string* error) {
    std::vector<std::string> given;  // the options met, checked against the command at the end
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const std::string name = argument.substr(0, argument.find('='));
        std::string value;
        if (argument == "--help" || argument == "-h") {
            arguments->help = true;
            continue;
        }
        if (argument.size() > 1 && argument[0] == '-')
            given.push_back(name);
        if (argument == "--version") {
            arguments->version = true;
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
        } else if (argument == "--force") {
            arguments->force = true;
        } else if (name == "--env") {
            // The name is optional: `--env=NAME`, or `--env NAME` when NAME is a shell name.
            arguments->env = true;
            if (name != argument)
                value = argument.substr(name.size() + 1);
            else if (i + 1 < argc && IsShellName(argv[i + 1]) && !arguments->command.empty())
                value = argv[++i];
            if (name != argument || !value.empty()) {
                if (!IsShellName(value)) {
                    *error = "--env needs a shell variable name (letters, digits, _), not '" + value + "'";
                    return false;
                }
                arguments->envName = value;
            }
        } else if (name == "--server" || name == "--event-server" || name == "--key-dir" || name == "--account" ||
                   name == "--user" ||
                   name == "--spec" || name == "--bits" || name == "--scope" || name == "--audience" ||
                   name == "--resource" || name == "--min-valid") {
            if (!TakeValue(argc, argv, &i, name, &value, error))
                return false;
            if (name == "--account") {
                if (!Quorvane::Crypto::CheckAccountName(value, error))
                    return false;
                arguments->account = value;
            } else if (name == "--server") {
                arguments->options.serverName = value;
            } else if (name == "--event-server") {
                arguments->options.eventServerName = value;
            } else if (name == "--key-dir") {
                arguments->options.keyDirectory = value;
            } else if (name == "--user") {
                arguments->user = value;
            } else if (name == "--spec") {
                arguments->spec = value;
            } else if (name == "--scope") {
                if (value.empty() || value.find_first_of(" \t\r\n\"\\") != std::string::npos) {
                    *error = "--scope needs one scope (no spaces or quotes), not '" + value + "'";
                    return false;
                }
                arguments->scopes.push_back(value);
            } else if (name == "--audience") {
                arguments->audience = value;
            } else if (name == "--resource") {
                // An absolute URI without a fragment, as the token endpoint takes it.
                if (value.find(':') == std::string::npos || value.find_first_of(" \t\r\n#") != std::string::npos) {
                    *error = "--resource needs an absolute URI without a fragment, not '" + value + "'";
                    return false;
                }
                arguments->resource = value;
            } else if (name == "--min-valid") {
                if (!ParseSeconds(value, &arguments->minValid)) {
                    *error = "--min-valid needs a whole number of seconds, not '" + value + "'";
                    return false;
                }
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
        } else {
            arguments->positional.push_back(argument);
        }
    }
    if (arguments->version && !arguments->help) {
        arguments->command = "version";
        arguments->positional.clear();
        return true;
    }
    if (arguments->command.empty()) {
        if (arguments->help) {
            arguments->command = "help";
            arguments->help = false;
            return true;
        }
        *error = "no command given (see qvsso --help)";
        return false;
    }
    // `qvsso help COMMAND` is `qvsso COMMAND --help`.
    if (arguments->command == "help" && arguments->positional.size() == 1) {
        arguments->command = arguments->positional.front();
        arguments->positional.clear();
        arguments->help = true;
    }
    const CommandInfo* command = FindCommand(arguments->command);
    if (command == nullptr) {
        *error = "unknown command '" + arguments->command + "' (see qvsso --help)";
        return false;
    }
    for (const std::string& option : given) {
        if (!CommandTakesOption(*command, option)) {
            *error = "option " + option + " does not apply to " + command->name + " (see qvsso " + command->name +
                     " --help)";
            return false;
        }
    }
    if (arguments->account.empty()) {
        const char* chosen = std::getenv(Quorvane::Crypto::kAccountVariable);
        if (chosen != nullptr && *chosen != '\0') {
            if (!Quorvane::Crypto::CheckAccountName(chosen, error)) {
                *error = std::string(Quorvane::Crypto::kAccountVariable) + ": " + *error;
                return false;
            }
            arguments->account = chosen;
        }
    }
    // A named account's servers and key material, unless given one by one (`accounts` lists
    // them all).
    if (!arguments->account.empty() && arguments->command != "accounts") {
        const Quorvane::Crypto::AccountPlaces places = Quorvane::Crypto::PlacesOfAccount(arguments->account);
        ClientOptions& options = arguments->options;
        if (options.serverName.empty())
            options.serverName = places.serverName;
        if (options.eventServerName.empty())
            options.eventServerName = places.eventServerName;
        const char* keys = std::getenv("QVSSO_KEY_DIR");
        if (options.keyDirectory.empty() && (keys == nullptr || *keys == '\0'))
            options.keyDirectory = places.keyDirectory;
    }
    if (!arguments->spec.empty() &&
        (!arguments->scopes.empty() || !arguments->audience.empty() || !arguments->resource.empty())) {
        *error = "--spec excludes --scope, --audience and --resource";
        return false;
    }
    return true;
}

bool CommandUsageText(const std::string& command, std::string* text) {
    const CommandInfo* info = FindCommand(command);
    if (info == nullptr)
        return false;
    *text = CommandUsage(*info);
    return true;
}

std::string UsageText() {
    std::ostringstream out;
    out << "Usage: qvsso [OPTIONS] COMMAND [ARGUMENTS]\n"
           "\n"
           "Talks to a running QvSSO server of the current user, found by name in the server registry.\n"
           "`qvsso COMMAND --help` prints the usage of one command.\n"
           "\n"
           "Commands:\n";
    for (size_t i = 0; i < kCommandCatalogSize; ++i) {
        const CommandInfo& command = kCommandCatalog[i];
        out << "  " << command.name << (*command.synopsis ? " " : "") << command.synopsis << "\n";
        std::istringstream lines(command.text);
        std::string line;
        while (std::getline(lines, line))
            out << "      " << line << "\n";
    }
    out << "\nOptions:\n";
    for (size_t i = 0; i < kOptionCatalogSize; ++i) {
        const OptionInfo& option = kOptionCatalog[i];
        std::string head = std::string(option.name) + (*option.argument ? " " : "") + option.argument;
        if (head.size() < 22)
            head.resize(22, ' ');
        out << "  " << head << "  " << option.text << "\n";
    }
    out << "\n"
           "Exit status: 0 success; 1 the server answered \"Result\" false, or (status, token,\n"
           "refresh) not signed in; 2 an error, a usage mistake or no server running (one line on\n"
           "standard error).\n"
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
        PrintError(UsageLine("call"));
        return kExitError;
    }
    const std::string& name = arguments.positional[0];
    // The server answers a request it does not know as it answers a false one: tell a misspelt
    // name here instead.
    if (!FindRequestInfo(name.c_str())) {
        const std::string near = NearestRequestName(name);
        PrintError("unknown request \"" + name + "\"" + (near.empty() ? "" : "; did you mean " + near + "?") +
                   " (qvsso --help lists the requests)");
        return kExitError;
    }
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
    // A new thread inherits the mask of the thread that creates it, so threads started later keep
    // both signals blocked. In a thread that had them open, the default action would end the
    // process before StopEvents is reached.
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
            // If the event's text cannot be parsed, --json falls back to the plain form, so the
            // event is still printed.
            if (json && Quorvane::Text::ParseJson(event.text, whole))
                line = CompactJson(whole);
            else
                line = event.name + " " +
                       CompactJson(event.body.isNull() ? Json::Value(Json::objectValue) : event.body);
            // Flushed after each event, since output to a pipe is otherwise held back until a
            // buffer fills.
            std::fprintf(stdout, "%s\n", line.c_str());
            std::fflush(stdout);
        },
        [](ErrorCode code, const std::string& text) {
            // Lost connections are only reported here and do not end the command; the code kNone
            // marks the return of the server.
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
    // Blocks until one of the two signals is pending and takes it off without running a handler.
    // An interrupt is the normal way to end this command, hence the success code.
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
    if (answer.body["NotRevoked"].isString() && !answer.body["NotRevoked"].asString().empty())
        std::cout << answer.body["NotRevoked"].asString() << std::endl;
    return kExitOk;
}

int RunKeygen(const ToolArguments& arguments) {
    if (arguments.positional.size() != 1) {
        PrintError(UsageLine("keygen"));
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
