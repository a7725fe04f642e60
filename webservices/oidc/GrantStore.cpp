#include "webservices/oidc/GrantStore.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace Quorvane {
namespace Oidc {

namespace {

constexpr const char* kRefreshTokenField = "refreshToken";

std::string GrantText(const std::string& refreshToken) {
    QJsonObject o;
    o.insert(QString::fromLatin1(kRefreshTokenField), QString::fromStdString(refreshToken));
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

bool ParseGrant(const std::string& text, std::string& refreshToken) {
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(text));
    refreshToken = document.object().value(QString::fromLatin1(kRefreshTokenField)).toString().toStdString();
    return !refreshToken.empty();
}

}  // namespace

GrantStore::GrantStore(std::shared_ptr<Secrets::ISecretStore> secretStore, std::string providerIssuer,
                       std::string serviceName)
    : store(std::move(secretStore)), issuer(std::move(providerIssuer)), service(std::move(serviceName)) {}

Secrets::SecretAttributes GrantStore::Attributes(const std::string& entrySubject) const {
    return {service, issuer, entrySubject};
}

void GrantStore::SetSubject(const std::string& accountSubject) {
    std::lock_guard<std::mutex> guard(mutex);
    subject = accountSubject;
}

bool GrantStore::Save(const std::string& refreshToken, std::string& error) {
    std::lock_guard<std::mutex> guard(mutex);
    if (subject.empty()) {
        error = "the sign-in names no subject to keep its grant under";
        return false;
    }
    if (!store->Store(Attributes(subject), GrantText(refreshToken), &error))
        return false;
    if (named != subject) {
        if (!store->Store(Attributes(std::string()), subject, &error))
            return false;
        named = subject;
    }
    ++saves;
    return true;
}

GrantStore::Loaded GrantStore::Load(std::string& loadedSubject, std::string& refreshToken, std::string& error) {
    std::lock_guard<std::mutex> guard(mutex);
    loadedSubject.clear();
    refreshToken.clear();
    switch (store->Lookup(Attributes(std::string()), &loadedSubject, &error)) {
        case Secrets::LookupResult::kNotFound:
            return Loaded::kNone;
        case Secrets::LookupResult::kError:
            return Loaded::kError;
        case Secrets::LookupResult::kFound:
            break;
    }
    named = loadedSubject;
    std::string text;
    switch (store->Lookup(Attributes(loadedSubject), &text, &error)) {
        case Secrets::LookupResult::kNotFound:
            return Loaded::kNone;  // a sign-out that ended before it removed the name
        case Secrets::LookupResult::kError:
            return Loaded::kError;
        case Secrets::LookupResult::kFound:
            break;
    }
    if (!ParseGrant(text, refreshToken)) {
        error = "the stored grant of " + loadedSubject + " holds no refresh token";
        return Loaded::kError;
    }
    return Loaded::kFound;
}

bool GrantStore::Forget(const std::string& forgotten, uint64_t savesSeen, std::string& error) {
    std::lock_guard<std::mutex> guard(mutex);
    if (saves.load() != savesSeen && forgotten == subject)
        return true;
    if (!store->Clear(Attributes(forgotten), &error))
        return false;
    std::string current;
    const Secrets::LookupResult found = store->Lookup(Attributes(std::string()), &current, &error);
    if (found == Secrets::LookupResult::kError)
        return false;
    if (found == Secrets::LookupResult::kFound && current == forgotten) {
        if (!store->Clear(Attributes(std::string()), &error))
            return false;
        named.clear();
    }
    return true;
}

}  // namespace Oidc
}  // namespace Quorvane
