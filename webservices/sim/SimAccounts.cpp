// Accounts file of the simulated service.
#include "webservices/sim/SimAccounts.h"

#include "webservices/sim/SimCrypto.h"
#include "webservices/sim/SimText.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace Quorvane {
namespace WebServices {
namespace Sim {

namespace {

// Loads a JSON accounts file into an AccountBook and checks sign-ins against it. LoadAccounts
// reads the fields through Text and Number, which turn a missing or mistyped value into an empty
// string or a fallback, so one bad field does not fail the load. Find serves both sides: loading
// uses it to drop repeated user names, CheckCredentials to look up the user. The account handed
// out points into the book, which must therefore outlive it and not be reloaded meanwhile.
constexpr qint64 kMaxAccountsFileSize = 1024 * 1024;

std::wstring Text(const QJsonObject& o, const char* name) {
    const QJsonValue v = o.value(QLatin1String(name));
    return v.isString() ? v.toString().toStdWString() : std::wstring();
}

// The upper bound stays below 2^53, up to which a double holds every whole number exactly.
// Fractions are cut off, so 1.9 gives 1; -1 or the string "60" gives the fallback.
int64_t Number(const QJsonObject& o, const char* name, int64_t fallback) {
    const QJsonValue v = o.value(QLatin1String(name));
    if (!v.isDouble())
        return fallback;
    const double d = v.toDouble();
    if (d < 0 || d > 9.0e15)
        return fallback;
    return static_cast<int64_t>(d);
}

}  // namespace

const Account* AccountBook::Find(const std::wstring& userName) const {
    for (const Account& a : users) {
        if (EqualsIgnoreCase(a.userName, userName))
            return &a;
    }
    return nullptr;
}

// The terms are looked at only after the password matched, so TermsNotAccepted also means that the
// password was right. `acceptTOS` counts for this call alone, as the book is const. `account`
// stays null on every result but Accepted.
CredentialCheck CheckCredentials(const AccountBook& book, const std::wstring& userName,
                                 const std::wstring& password, bool acceptTOS, const Account** account) {
    if (account != nullptr)
        *account = nullptr;
    const Account* found = book.Find(userName);
    if (found == nullptr)
        return CredentialCheck::UnknownUser;
    // Compare digests so that the comparison takes the same time whatever the lengths.
    const std::string given = HmacSha1("qv-password-check", Utf8(password));
    const std::string expected = HmacSha1("qv-password-check", Utf8(found->password));
    if (!ConstantTimeEquals(given, expected))
        return CredentialCheck::WrongPassword;
    if (!found->tosAccepted && !acceptTOS)
        return CredentialCheck::TermsNotAccepted;
    if (account != nullptr)
        *account = found;
    return CredentialCheck::Accepted;
}

std::wstring CredentialErrorText(CredentialCheck check) {
    switch (check) {
        case CredentialCheck::Accepted:
            return std::wstring();
        case CredentialCheck::UnknownUser:
        case CredentialCheck::WrongPassword:
            // One text for both, so the dialog does not tell which user names exist.
            return L"The user name or password is incorrect.";
        case CredentialCheck::TermsNotAccepted:
            return L"The terms of service must be accepted to sign in.";
    }
    return L"The sign-in failed.";
}

// The book is reset first, so a failed load leaves none of the earlier accounts in it.
bool LoadAccounts(const std::string& path, AccountBook& book, std::string& error) {
    book = AccountBook();
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) {
        error = "cannot open the accounts file " + path;
        return false;
    }
    if (file.size() > kMaxAccountsFileSize) {
        error = "the accounts file is larger than 1 MiB";
        return false;
    }
    // Bounds the read even if the file has grown since its size was checked.
    const QByteArray data = file.read(kMaxAccountsFileSize + 1);
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(data, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
        error = "the accounts file is not a JSON object";
        return false;
    }
    const QJsonObject root = doc.object();
    book.tokenLifetime = Number(root, "tokenLifetime", book.tokenLifetime);
    // Number lets 0 through, and cuts 0.5 down to it, so zero has to be caught here.
    if (book.tokenLifetime <= 0)
        book.tokenLifetime = 3600;
    book.loginLifetime = Number(root, "loginLifetime", book.loginLifetime);
    if (book.loginLifetime <= 0)
        book.loginLifetime = 14 * 24 * 3600;
    // A missing or non-array "users" gives an empty array and ends in the error below.
    const QJsonArray users = root.value(QLatin1String("users")).toArray();
    for (const QJsonValue& entry : users) {
        if (!entry.isObject())
            continue;
        const QJsonObject u = entry.toObject();
        Account a;
        a.userName = Text(u, "userName");
        a.password = Text(u, "password");
        // The first of several entries with the same name wins. An unquoted password such as 1234
        // is not a string, so Text returns it empty and the entry is skipped.
        if (a.userName.empty() || a.password.empty() || book.Find(a.userName) != nullptr)
            continue;
        a.userId = Text(u, "userId");
        if (a.userId.empty())
            a.userId = a.userName;
        a.email = Text(u, "email");
        a.firstName = Text(u, "firstName");
        a.lastName = Text(u, "lastName");
        a.domainKey = Text(u, "domainKey");
        const QJsonValue tos = u.value(QLatin1String("tosAccepted"));
        // Only an explicit false makes CheckCredentials ask for the terms.
        a.tosAccepted = tos.isBool() ? tos.toBool() : true;
        a.storageTotal = Number(u, "storageTotal", a.storageTotal);
        a.storageUsed = Number(u, "storageUsed", a.storageUsed);
        book.users.push_back(std::move(a));
    }
    if (book.users.empty()) {
        error = "the accounts file holds no user with a user name and a password";
        return false;
    }
    return true;
}

}  // namespace Sim
}  // namespace WebServices
}  // namespace Quorvane
