// The encrypted form of the file store's entries: AES-256-GCM under a 32-byte file key, a fresh
// 96-bit nonce for every sealing, the format's magic as additional data. Layout:
//   "QVSSOSE1" | nonce (12) | ciphertext | tag (16)
// and the plaintext is a count followed by that many entries, each four fields (service, issuer,
// subject, secret), every number a 32-bit big-endian length or count. Unsealing checks the tag
// before it reads anything, and every length against what is left.
// Thread-safety: plain functions on their arguments; reentrant.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <tuple>

namespace Quorvane {
namespace Secrets {

constexpr size_t kFileKeyBytes = 32;

// Entries by (service, issuer, subject). The secrets are wiped when the object goes.
struct SecretEntries {
    using Key = std::tuple<std::string, std::string, std::string>;
    std::map<Key, std::string> items;

    SecretEntries() = default;
    SecretEntries(const SecretEntries&) = delete;
    SecretEntries& operator=(const SecretEntries&) = delete;
    ~SecretEntries();
};

// False with a reason in `error` when `fileKey` is not 32 bytes or OpenSSL fails.
bool SealSecretEntries(const SecretEntries& entries, const std::string& fileKey, std::string* sealed,
                       std::string* error);

// False with a clause in `error` ("it does not decrypt: ..."), holding nothing of the content,
// when `sealed` is not a sealing of well-formed entries under `fileKey`; `entries` is then empty.
bool UnsealSecretEntries(const std::string& sealed, const std::string& fileKey, SecretEntries* entries,
                         std::string* error);

}  // namespace Secrets
}  // namespace Quorvane
