#include "client/tool/CommandCatalog.h"

#include <cstring>
#include <sstream>

namespace Quorvane {
namespace Client {

const CommandInfo kCommandCatalog[] = {
    {"servers", "[--json]",
     "List the server registry: name, process, pid, port, state, last request\n"
     "time, executable.",
     "--json"},
    {"call", "REQUEST [BODY-JSON] [--no-wait] [--json]",
     "Hand-shake, send REQUEST with BODY-JSON (default {}) and print the\n"
     "answer's body. Exit status 0 when \"Result\" is true, 1 when false.",
     "--no-wait --json"},
    {"events", "[--json]", "Follow the event server, one event per line, until interrupted.", "--json"},
    {"login", "--user NAME [--accept-tos] | [--device | --no-browser]",
     "Sign in. On the simulation the password of NAME is read from the terminal\n"
     "without echo, or as one line from standard input when that is not a\n"
     "terminal. At an identity provider the sign-in address goes to standard\n"
     "error, the server opens the browser, and the command waits until the\n"
     "sign-in ends.",
     "--user --accept-tos --device --no-browser"},
    {"logout", "", "Sign out.", ""},
    {"status", "[--json]",
     "Show the sign-in: state, user, backend, provider, token expiry, secret\n"
     "store. Exit status 0 signed in, 1 signed out or signing in, 2 no server\n"
     "running or an error.",
     "--json"},
    {"sessions", "[--json]",
     "List the connected products: name, pid, since, last request, executable.", "--json"},
    {"token",
     "[--scope S]... [--audience A] [--resource R] [--min-valid SECONDS]\n"
     "      [--force] [--json] [--env [NAME]] | [--spec JSON]",
     "Print an OAuth2 access token of the account, decrypted. Without --scope,\n"
     "--audience and --resource it is the server's default token. The token is renewed\n"
     "first when it would expire within --min-valid seconds, or with --force.\n"
     "Exit status 0 token printed, 1 not signed in, 2 no server running or an\n"
     "error (the provider's refusal among them).",
     "--scope --audience --resource --min-valid --force --json --env --spec"},
    {"refresh", "[--scope S]... [--audience A] [--resource R] | [--spec JSON]",
     "Renew the OAuth2 access token of that scope, audience and resource now and\n"
     "print when the new one expires. Exit statuses as for token.",
     "--scope --audience --resource --spec"},
    {"accounts", "[--json]",
     "List the accounts whose servers run: account (- for the unnamed one),\n"
     "server name, pid, sign-in state, user.",
     "--json"},
    {"keygen", "DIR [--bits N]", "Write fresh key material to DIR (RSA, 2048 bits by default).", "--bits"},
    {"help", "[COMMAND]", "Print the help page, or the usage of COMMAND.", ""},
    {"version", "", "Print the tool's version.", ""},
};
const size_t kCommandCatalogSize = sizeof(kCommandCatalog) / sizeof(kCommandCatalog[0]);

const OptionInfo kOptionCatalog[] = {
    {"--json", "", "print JSON instead of text"},
    {"--no-wait", "", "send the request without waiting for its answer"},
    {"--user", "NAME", "the user to sign in as (simulation)"},
    {"--accept-tos", "", "accept the terms of service with the sign-in"},
    {"--device", "", "sign in with the device flow: a code to enter on another device"},
    {"--no-browser", "", "print the sign-in address, then read the address the browser ended on"},
    {"--scope", "S", "a scope the token must carry; repeat for several"},
    {"--audience", "A", "the audience the token is for"},
    {"--resource", "R", "the resource server the token is for (an absolute URI)"},
    {"--min-valid", "SECONDS", "renew the token first when it expires within SECONDS"},
    {"--force", "", "renew the token first, whatever its expiry"},
    {"--env", "[NAME]", "print `export NAME=TOKEN` for a shell (NAME QVSSO_ACCESS_TOKEN by default)"},
    {"--spec", "JSON", "the token spec as JSON: {\"name\", \"type\", \"scope\", \"audience\", \"resource\"}"},
    {"--bits", "N", "the RSA key size in bits"},
    {"--account", "NAME", "the named account NAME (default $QVSSO_ACCOUNT, else the unnamed one)"},
    {"--server", "NAME", "request server name (default QvSSOServer, QvSSOServer-NAME for an account)"},
    {"--event-server", "NAME", "event server name (default QvSSOEventServer)"},
    {"--key-dir", "DIR", "key material (default $QVSSO_KEY_DIR, else ~/.config/qvsso[/NAME]/keys)"},
    {"--tcp", "", "reach the servers over loopback TCP, not over their UNIX sockets"},
    {"--help", "", "the help page, or with a command that command's usage"},
    {"--version", "", "the tool's version"},
};
const size_t kOptionCatalogSize = sizeof(kOptionCatalog) / sizeof(kOptionCatalog[0]);

const char* const kGlobalOptions = "--account --server --event-server --key-dir --tcp --help --version";

namespace {

bool ListHas(const char* list, const std::string& name) {
    std::istringstream words(list);
    std::string word;
    while (words >> word) {
        if (word == name)
            return true;
    }
    return false;
}

}  // namespace

const CommandInfo* FindCommand(const std::string& name) {
    for (size_t i = 0; i < kCommandCatalogSize; ++i) {
        if (name == kCommandCatalog[i].name)
            return &kCommandCatalog[i];
    }
    return nullptr;
}

const OptionInfo* FindOption(const std::string& name) {
    for (size_t i = 0; i < kOptionCatalogSize; ++i) {
        if (name == kOptionCatalog[i].name)
            return &kOptionCatalog[i];
    }
    return nullptr;
}

bool CommandTakesOption(const CommandInfo& command, const std::string& option) {
    return ListHas(command.options, option) || ListHas(kGlobalOptions, option);
}

std::string UsageLine(const std::string& name) {
    std::string line = "usage: qvsso " + name;
    const CommandInfo* command = FindCommand(name);
    if (command == nullptr || *command->synopsis == '\0')
        return line;
    // The synopsis may be folded over lines for the help page.
    std::istringstream words(command->synopsis);
    for (std::string word; words >> word;)
        line += " " + word;
    return line;
}

std::string CommandUsage(const CommandInfo& command) {
    std::ostringstream out;
    out << "Usage: qvsso [OPTIONS] " << command.name;
    if (*command.synopsis != '\0')
        out << " " << command.synopsis;
    out << "\n\n" << command.text << "\n";
    std::istringstream words(command.options);
    std::string word;
    bool first = true;
    while (words >> word) {
        const OptionInfo* option = FindOption(word);
        if (option == nullptr)
            continue;
        if (first)
            out << "\nOptions:\n";
        first = false;
        std::string head = std::string(option->name) + (*option->argument ? " " : "") + option->argument;
        if (head.size() < 22)
            head.resize(22, ' ');
        out << "  " << head << "  " << option->text << "\n";
    }
    out << "\nOPTIONS: --account NAME, --server NAME, --event-server NAME, --key-dir DIR, --tcp (see qvsso --help).\n";
    return out.str();
}

}  // namespace Client
}  // namespace Quorvane
