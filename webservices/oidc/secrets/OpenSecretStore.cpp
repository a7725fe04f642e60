/*
 * Turns the option's text into a choice, then tries the stores in order and returns the first that
 * opens, with a sentence explaining it. The Secret Service is tried unless the file was forced;
 * its reason for failing is kept, because the fallback's description and the combined error both
 * quote it. Results travel in the returned struct alone: a null store goes with an error text, an
 * open one with a description.
 */
#include "webservices/oidc/secrets/OpenSecretStore.h"

#include "webservices/oidc/secrets/FileSecretStore.h"

namespace Quorvane {
namespace Secrets {

// The match is exact, so "File" or an empty text is refused; `choice` is then left as it was.
bool ParseSecretStoreChoice(const std::string& text, SecretStoreChoice* choice, std::string* error) {
    if (text == "auto")
        *choice = SecretStoreChoice::kAuto;
    else if (text == "secret-service")
        *choice = SecretStoreChoice::kSecretService;
    else if (text == "file")
        *choice = SecretStoreChoice::kFile;
    else {
        if (error)
            *error = "--secret-store must be secret-service, file or auto, not \"" + text + "\"";
        return false;
    }
    return true;
}

OpenedSecretStore OpenSecretStore(SecretStoreChoice choice, const SecretStoreOptions& options) {
    OpenedSecretStore opened;
    std::string serviceReason;
    if (choice != SecretStoreChoice::kFile) {
        opened.store = SecretServiceStore::Open(options.secretServiceLimitMs, &serviceReason);
        if (opened.store) {
            opened.description = "Secrets are kept in " + opened.store->Location();
            return opened;
        }
        // A forced choice ends here, while auto goes on to the file and carries `serviceReason`
        // along.
        if (choice == SecretStoreChoice::kSecretService) {
            opened.error = "The Secret Service was chosen for secrets but cannot be used: " + serviceReason +
                           " (--secret-store file keeps them in an encrypted file instead)";
            return opened;
        }
    }
    std::string fileError;
    std::unique_ptr<FileSecretStore> file =
        FileSecretStore::Open(options.stateDirectory, options.keyDirectory, &fileError);
    if (!file) {
        opened.error = choice == SecretStoreChoice::kFile
                           ? fileError
                           : "No store for secrets can be used: no Secret Service is reachable (" +
                                 serviceReason + "), and the encrypted file is refused: " + fileError;
        return opened;
    }
    opened.description = "Secrets are kept in the encrypted file " + file->FilePath();
    if (choice == SecretStoreChoice::kAuto) {
        opened.description += ": no Secret Service is reachable (" + serviceReason + ")";
        opened.fellBack = true;
    } else {
        opened.description += " (chosen with --secret-store file)";
    }
    // Read before the move below, which leaves `file` null.
    opened.setAside = file->SetAside();
    opened.store = std::move(file);
    return opened;
}

}  // namespace Secrets
}  // namespace Quorvane
