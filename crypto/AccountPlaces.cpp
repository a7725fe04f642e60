/*
 * Maps an account name to its server names, folders and secret service, and maps a request server
 * name back to its account. Both directions build on the same base name, and the way back reuses
 * the name check, so it yields only the default account or a name that check accepts.
 * PlacesOfAccount does not check its argument; callers must do so first.
 */
#include "crypto/AccountPlaces.h"

#include "crypto/KeyMaterial.h"

#include <cctype>

namespace Quorvane {
namespace Crypto {

namespace {

constexpr const char* kServerName = "QvSSOServer";
constexpr const char* kEventServerName = "QvSSOEventServer";
constexpr const char* kService = "qvsso";

std::string Lower(std::string text) {
    // The cast matters: tolower is undefined for negative char values other than EOF.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool IsNameCharacter(char c, bool first) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    return first ? alnum : alnum || c == '-' || c == '_';
}

}  // namespace

bool CheckAccountName(const std::string& name, std::string* error) {
    // "keys" would be the unnamed account's key directory.
    bool valid = !name.empty() && name.size() <= kMaxAccountNameLength && name != "keys";
    for (size_t i = 0; valid && i < name.size(); ++i)
        valid = IsNameCharacter(name[i], i == 0);
    // The echoed name is cut to 40 characters and unprintable ones become '?', keeping the message
    // on one line.
    if (!valid && error != nullptr) {
        std::string shown;
        for (char c : name.substr(0, 40))
            shown += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
        *error = "an account name is 1 to " + std::to_string(kMaxAccountNameLength) +
                 " of a-z, 0-9, - and _, beginning with a letter or digit, other than keys, not '" + shown + "'";
    }
    return valid;
}

AccountPlaces PlacesOfAccount(const std::string& name) {
    AccountPlaces places;
    const std::string suffix = name.empty() ? std::string() : "-" + name;
    const std::string folder = name.empty() ? std::string() : "/" + name;
    places.serverName = kServerName + suffix;
    places.eventServerName = kEventServerName + suffix;
    places.secretService = kService + suffix;
    const std::string configHome = UserConfigHome();
    // Without this test an empty home would give "/qvsso" at the file system root.
    if (!configHome.empty()) {
        places.configFolder = configHome + "/qvsso" + folder;
        places.keyDirectory = places.configFolder + "/keys";
    }
    const std::string stateHome = UserStateHome();
    if (!stateHome.empty())
        places.stateFolder = stateHome + "/qvsso" + folder;
    return places;
}

bool AccountOfServerName(const std::string& serverName, std::string* name) {
    const std::string lower = Lower(serverName);
    const std::string base = Lower(kServerName);
    if (lower == base) {
        *name = std::string();
        return true;
    }
    // rfind at position 0 tests only the prefix: "QvSSOServer-Work" passes and yields "work",
    // "QvSSOServerX" fails.
    if (lower.rfind(base + "-", 0) != 0)
        return false;
    const std::string account = lower.substr(base.size() + 1);
    // "QvSSOServer-" leaves an empty account, refused here rather than taken for the default;
    // `name` stays untouched.
    if (!CheckAccountName(account, nullptr))
        return false;
    *name = account;
    return true;
}

}  // namespace Crypto
}  // namespace Quorvane
