// The commands of the `qvsso` tool, each returning the process's exit status: 0 success (for
// requests: "Result" true), 1 the server answered "Result" false, 2 an error (one line on
// standard error) or a usage mistake. Main thread only.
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
};

constexpr int kExitOk = 0;
constexpr int kExitResultFalse = 1;
constexpr int kExitError = 2;

// Parses argv; false with a reason for a usage mistake.
bool ParseToolArguments(int argc, char** argv, ToolArguments* arguments, std::string* error);

// Writes one error line "qvsso: <text>" to standard error.
void PrintError(const std::string& text);

std::string UsageText();

int RunServers(const ToolArguments& arguments);
int RunCall(const ToolArguments& arguments);
int RunEvents(const ToolArguments& arguments);
int RunLogin(const ToolArguments& arguments);
int RunLogout(const ToolArguments& arguments);
int RunStatus(const ToolArguments& arguments);
int RunSessions(const ToolArguments& arguments);
int RunToken(const ToolArguments& arguments);
int RunKeygen(const ToolArguments& arguments);

}  // namespace Client
}  // namespace Quorvane
