// The commands of the `qvsso` tool, each returning the process's exit status: 0 success (for
// requests: "Result" true), 1 the server answered "Result" false (for status, token and refresh:
// not signed in), 2 an error (one line on standard error), a usage mistake or no server
// running. Main thread only.
#pragma once

#include "client/QvSSOClient.h"

#include <string>
#include <vector>

namespace Quorvane {
namespace Client {

// The parsed command line: the command, its positional arguments and the options.
struct ToolArguments {
    std::string command;
    std::vector<std::string> positional;
    ClientOptions options;
    bool json = false;
    bool noWait = false;
    bool acceptTos = false;
    bool device = false;     // login: the device flow
    bool noBrowser = false;  // login: print the address, read the pasted redirect
    std::string user;
    std::string spec;  // OAuth2 token spec (JSON object) for `token`
    int bits = 2048;
    bool help = false;                // --help: the command's usage (the help page without one)
    bool version = false;             // --version, wherever it stands
    std::vector<std::string> scopes;  // token, refresh: --scope, in order
    std::string audience;
    std::string resource;
    long long minValid = 0;  // token: renew first when the token expires within that many seconds
    bool force = false;      // token: renew first
    bool env = false;        // token: print a shell line exporting the token
    std::string envName = "QVSSO_ACCESS_TOKEN";
    std::string account;  // --account or $QVSSO_ACCOUNT; empty: the unnamed account
};

constexpr int kExitOk = 0;
constexpr int kExitResultFalse = 1;
constexpr int kExitError = 2;

// Parses argv; false with a reason for a usage mistake.
bool ParseToolArguments(int argc, char** argv, ToolArguments* arguments, std::string* error);

// Writes one error line "qvsso: <text>" to standard error.
void PrintError(const std::string& text);

std::string UsageText();
// `qvsso COMMAND --help`: the usage of that command, or false when there is no such command.
bool CommandUsageText(const std::string& command, std::string* text);

int RunServers(const ToolArguments& arguments);
int RunCall(const ToolArguments& arguments);
int RunEvents(const ToolArguments& arguments);
int RunLogin(const ToolArguments& arguments);
int RunLogout(const ToolArguments& arguments);
int RunStatus(const ToolArguments& arguments);
int RunSessions(const ToolArguments& arguments);
int RunToken(const ToolArguments& arguments);
int RunRefresh(const ToolArguments& arguments);
int RunKeygen(const ToolArguments& arguments);
int RunAccounts(const ToolArguments& arguments);

}  // namespace Client
}  // namespace Quorvane
