// The accounts of the simulated service, read from the accounts JSON file (simulated test
// data, not a credential store). A loaded AccountBook is immutable; share it by const pointer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Quorvane {
namespace WebServices {
namespace Sim {

struct Account {
    std::wstring userName;
    std::wstring password;
    std::wstring userId;
    std::wstring email;
    std::wstring firstName;
    std::wstring lastName;
    std::wstring domainKey;
    bool tosAccepted = true;
    int64_t storageTotal = 5368709120;  // 5 GiB
    int64_t storageUsed = 0;
};

struct AccountBook {
    std::vector<Account> users;
    int64_t tokenLifetime = 3600;            // seconds
    int64_t loginLifetime = 14 * 24 * 3600;  // seconds

    // The account of that user name (compared without regard to case), or null.
    const Account* Find(const std::wstring& userName) const;
};

enum class CredentialCheck { Accepted, UnknownUser, WrongPassword, TermsNotAccepted };

// Checks a user name and password (constant-time password comparison). `acceptTOS` stands in
// for an account that has not yet accepted the terms of service.
CredentialCheck CheckCredentials(const AccountBook& book, const std::wstring& userName,
                                 const std::wstring& password, bool acceptTOS, const Account** account);
// The text a sign-in dialog shows for a failed check.
std::wstring CredentialErrorText(CredentialCheck check);

// Reads the file (at most 1 MiB). Users without a user name or password, and later duplicates
// of a user name, are skipped. False with a reason when the file cannot be read, is not an
// accounts object, or holds no usable user.
bool LoadAccounts(const std::string& path, AccountBook& book, std::string& error);

}  // namespace Sim
}  // namespace WebServices
}  // namespace Quorvane
