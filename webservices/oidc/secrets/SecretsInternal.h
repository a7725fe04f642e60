// Small helpers that the secret stores' implementations share: an error text through an optional
// pointer, and wiping strings that held a secret or a key before they are released.
// Thread-safety: plain functions on their arguments.
#pragma once

#include <openssl/crypto.h>

#include <string>

namespace Quorvane {
namespace Secrets {
namespace Internal {

inline void SetError(std::string* error, const std::string& text) {
    if (error)
        *error = text;
}

inline void Wipe(std::string* text) {
    if (!text->empty())
        OPENSSL_cleanse(&(*text)[0], text->size());
    text->clear();
}

}  // namespace Internal
}  // namespace Secrets
}  // namespace Quorvane
