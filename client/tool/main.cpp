// qvsso: a command-line client of the QvSSO server, for developers and scripts.
#include "client/tool/ToolCommands.h"

#include <iostream>

int main(int argc, char** argv) {
    using namespace Quorvane::Client;
    ToolArguments arguments;
    std::string error;
    if (!ParseToolArguments(argc, argv, &arguments, &error)) {
        PrintError(error);
        return kExitError;
    }
    const std::string& command = arguments.command;
    if (command == "help" && !arguments.help) {
        std::cout << UsageText();
        return kExitOk;
    }
    if (arguments.help) {
        std::string usage;
        CommandUsageText(command, &usage);
        std::cout << usage;
        return kExitOk;
    }
    if (command == "version") {
        std::cout << "qvsso " << kClientVersion << std::endl;
        return kExitOk;
    }
    if (command == "servers")
        return RunServers(arguments);
    if (command == "call")
        return RunCall(arguments);
    if (command == "events")
        return RunEvents(arguments);
    if (command == "login")
        return RunLogin(arguments);
    if (command == "logout")
        return RunLogout(arguments);
    if (command == "status")
        return RunStatus(arguments);
    if (command == "sessions")
        return RunSessions(arguments);
    if (command == "token")
        return RunToken(arguments);
    if (command == "refresh")
        return RunRefresh(arguments);
    if (command == "accounts")
        return RunAccounts(arguments);
    if (command == "keygen")
        return RunKeygen(arguments);
    PrintError("unknown command '" + command + "' (see qvsso --help)");
    return kExitError;
}
