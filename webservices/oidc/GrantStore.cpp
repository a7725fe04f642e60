/*
 * Keeps one refresh token per subject as a small JSON entry, plus an entry with an empty subject
 * that holds the name of the subject signed in. Load follows that name to the grant, while Save
 * writes the grant and then the name. Forget and Save can race, so the atomic `ended` is read both
 * before and after the store writes, and all store work runs under `mutex`.
 */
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

// Text that is not JSON, or lacks the field, goes through Qt as empty values and comes out as an
// empty token, hence false.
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

void GrantStore::EndGenerations(uint64_t generation) {
    uint64_t seen = ended.load();
    // A failed exchange reloads `seen`, so the loop ends once `ended` is high enough and never
    // lowers it: with `ended` at 5, a call with 3 changes nothing.
    while (seen < generation && !ended.compare_exchange_weak(seen, generation)) {
    }
}

bool GrantStore::Save(const std::string& subject, const std::string& refreshToken, uint64_t generation,
                      std::string& error) {
    static const char* const kEnded = "the account signed out before its grant was stored";
    std::lock_guard<std::mutex> guard(mutex);
    // An empty subject is the key of the name entry, so a grant saved under it would overwrite the
    // name.
    if (subject.empty()) {
        error = "the sign-in names no subject to keep its grant under";
        return false;
    }
    // `ended` starts at 0, so generation 0 is refused here and the subtraction below cannot wrap.
    // A save in generation 4 raises `ended` to 3: a late save of 3 is then refused, but the next
    // rotated token of 4 still passes.
    if (generation <= ended.load()) {
        error = kEnded;
        return false;
    }
    // A grant of this generation replaced every older one: their late saves are stale.
    EndGenerations(generation - 1);
    if (!store->Store(Attributes(subject), GrantText(refreshToken), &error))
        return false;
    // Later rotations for the same subject skip this second write.
    if (named != subject) {
        if (!store->Store(Attributes(std::string()), subject, &error))
            return false;
        named = subject;
    }
    if (generation <= ended.load()) {
        // The sign-out came while the entry was written: it is taken out again here, and the
        // sign-out's own Forget (queued behind this call) finds nothing newer to keep.
        std::string reason;
        if (!RemoveLocked(subject, reason))
            error = std::string(kEnded) + "; removing it again failed: " + reason;
        else
            error = kEnded;
        return false;
    }
    savedIn[subject] = generation;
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
        error = "the stored grant of " + loadedSubject + " in " + store->Location() +
                " holds no refresh token (it is left there and replaced at the next sign-in)";
        return Loaded::kError;
    }
    return Loaded::kFound;
}

bool GrantStore::Forget(const std::string& forgotten, uint64_t endedGeneration, std::string& error) {
    // Must come before the lock: a Save that holds `mutex` sees the raised value in its last check
    // and removes its own entry.
    EndGenerations(endedGeneration);
    std::lock_guard<std::mutex> guard(mutex);
    auto saved = savedIn.find(forgotten);
    // With generation 4 ended and a save recorded in 5, the subject has signed in again and its
    // entry stays.
    if (saved != savedIn.end() && saved->second > endedGeneration)
        return true;
    return RemoveLocked(forgotten, error);
}

bool GrantStore::RemoveLocked(const std::string& forgotten, std::string& error) {
    savedIn.erase(forgotten);
    if (!store->Clear(Attributes(forgotten), &error))
        return false;
    std::string current;
    const Secrets::LookupResult found = store->Lookup(Attributes(std::string()), &current, &error);
    if (found == Secrets::LookupResult::kError)
        return false;
    // The name may already belong to another subject, whose sign-in must survive this removal.
    if (found == Secrets::LookupResult::kFound && current == forgotten) {
        if (!store->Clear(Attributes(std::string()), &error))
            return false;
        // Makes the next Save write the name entry again, even for the same subject.
        named.clear();
    }
    return true;
}

}  // namespace Oidc
}  // namespace Quorvane
