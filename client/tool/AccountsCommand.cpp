// `qvsso accounts`: the accounts whose servers run, found in the server registry by their server
// names (QvSSOServer, QvSSOServer-NAME), each asked for its sign-in with its own key material.
#include "client/ServerDirectory.h"
#include "client/tool/CommandCatalog.h"
#include "client/tool/ToolCommands.h"
#include "client/tool/ToolSupport.h"
#include "crypto/AccountPlaces.h"
#include "text/TextHelpers.h"

#include <cstdlib>
#include <iostream>
#include <set>

namespace Quorvane {
namespace Client {

namespace {

struct AccountRow {
    std::string account;  // "" for the unnamed one
    ServerRecord record;
    std::string state;  // signed-in, signing-in, signed-out, or unreachable
    std::string user;
    std::string error;  // why it is unreachable
};

// Asks the account's server for its sign-in; the state "unreachable" with the reason when it
// cannot be reached.
void AskSignIn(const ToolArguments& arguments, AccountRow& row) {
    const Quorvane::Crypto::AccountPlaces places = Quorvane::Crypto::PlacesOfAccount(row.account);
    ClientOptions options = arguments.options;
    options.serverName = row.record.serverName;
    options.eventServerName = places.eventServerName;
    const char* keys = std::getenv("QVSSO_KEY_DIR");
    if (options.keyDirectory.empty() && (keys == nullptr || *keys == '\0'))
        options.keyDirectory = places.keyDirectory;
    SSOClient client(options);
    GoodbyeAtEnd bye(client);
    const Json::Value empty(Json::objectValue);
    const CallResult loggedIn = client.Call("IsLoggedIn", empty);
    const CallResult progress = loggedIn.ok ? client.Call("IsLoginInProgress", empty) : loggedIn;
    const CallResult user = progress.ok ? client.Call("GetLoginUserName", empty) : progress;
    if (!user.ok) {
        row.state = "unreachable";
        row.error = user.error;
        return;
    }
    const bool signedIn = loggedIn.body["IsLoggedIn"].asBool();
    row.state = signedIn ? "signed-in" : progress.body["IsLoginInProgress"].asBool() ? "signing-in" : "signed-out";
    row.user = signedIn ? user.body["LoginUserName"].asString() : std::string();
}

}  // namespace

int RunAccounts(const ToolArguments& arguments) {
    if (!arguments.positional.empty()) {
        PrintError(UsageLine("accounts"));
        return kExitError;
    }
    RegistryListing listing;
    std::string error;
    if (!ReadServerRegistry(&listing, &error)) {
        PrintError(error);
        return kExitError;
    }
    std::vector<AccountRow> rows;
    std::set<std::string> seen;
    for (const ServerRecord& record : listing.records) {
        AccountRow row;
        if (!record.alive || !Quorvane::Crypto::AccountOfServerName(record.serverName, &row.account) ||
            !seen.insert(row.account).second)
            continue;
        row.record = record;
        AskSignIn(arguments, row);
        if (!row.error.empty())
            PrintError("account " + (row.account.empty() ? std::string("(unnamed)") : row.account) + ": " + row.error);
        rows.push_back(row);
    }
    if (arguments.json) {
        Json::Value list(Json::arrayValue);
        for (const AccountRow& row : rows) {
            Json::Value item(Json::objectValue);
            item["account"] = row.account;
            item["serverName"] = row.record.serverName;
            item["pid"] = Json::UInt64(row.record.pid);
            item["state"] = row.state;
            item["user"] = row.user;
            list.append(item);
        }
        std::cout << Quorvane::Text::WriteJson(list) << std::endl;
        return kExitOk;
    }
    std::vector<std::vector<std::string>> table = {{"ACCOUNT", "SERVER", "PID", "STATE", "USER"}};
    for (const AccountRow& row : rows)
        table.push_back({row.account.empty() ? "-" : row.account, row.record.serverName,
                         std::to_string(row.record.pid), row.state, row.user.empty() ? "-" : row.user});
    PrintTable(table);
    return kExitOk;
}

}  // namespace Client
}  // namespace Quorvane
