// Named accounts: one server per account, each with its own server names, key material, state
// folder, log file and secret-store entries, so that two accounts' tokens never meet. The
// unnamed default account keeps the names and folders a single server has always had. Pure
// functions of the name and the environment (XDG folders, HOME); any thread.
#pragma once

#include <string>

namespace Quorvane {
namespace Crypto {

// The environment variable that chooses the account of the tool.
constexpr const char* kAccountVariable = "QVSSO_ACCOUNT";
constexpr size_t kMaxAccountNameLength = 32;

// A name is 1 to 32 of a-z, 0-9, '-' and '_', beginning with a letter or digit: safe in a file
// name, a server name and a unit instance, and one spelling only (the registry ignores case);
// "keys" is taken (the unnamed account's key directory).
// False with a one-line reason in `error`.
bool CheckAccountName(const std::string& name, std::string* error);

struct AccountPlaces {
    std::string serverName;       // QvSSOServer, or QvSSOServer-NAME
    std::string eventServerName;  // QvSSOEventServer, or QvSSOEventServer-NAME
    // UserConfigHome()/qvsso, or .../qvsso/NAME: the accounts file and the provider file;
    // empty when there is no home (so are the folders below it).
    std::string configFolder;
    std::string keyDirectory;     // configFolder/keys
    std::string stateFolder;      // UserStateHome()/qvsso, or .../qvsso/NAME: the log, the secrets file
    std::string secretService;    // the secret-store entries' service: qvsso, or qvsso-NAME
};

// The places of account `name`; "" is the unnamed default. `name` must have passed
// CheckAccountName.
AccountPlaces PlacesOfAccount(const std::string& name);

// The account whose request server is `serverName` (compared as the registry compares, without
// regard to case): true with `name` "" for the default, NAME for QvSSOServer-NAME.
bool AccountOfServerName(const std::string& serverName, std::string* name);

}  // namespace Crypto
}  // namespace Quorvane
