// The deployment's key material as files in a key directory, shared by the server and the
// products: reading it, generating a fresh set, and the per-user default directory.
// Files: private-key.pem (PKCS#1 RSAPrivateKey PEM), public-key.pem (PKCS#1 RSAPublicKey PEM),
// aes-key.b64 and aes-iv.b64 (Base64, no line breaks, of the 32-byte AES-256 key and the
// 16-byte IV, each RSAES-PKCS1-v1_5-encrypted under the public key). All functions are
// reentrant and may be called from any thread.
#pragma once

#include <string>
#include <vector>

namespace Quorvane {
namespace Crypto {

extern const char* const kPrivateKeyFileName;  // "private-key.pem"
extern const char* const kPublicKeyFileName;   // "public-key.pem"
extern const char* const kAesKeyFileName;      // "aes-key.b64"
extern const char* const kAesIvFileName;       // "aes-iv.b64"

// The four texts a WinCryptor is built from; an empty text means that item is absent.
struct KeyMaterial {
    std::string privateKeyPem;
    std::string publicKeyPem;
    std::string aesKeyCipher;
    std::string aesIvCipher;
};

// Reads the four files of `directory`, trailing whitespace removed. A file that is missing,
// unreadable or implausibly large leaves its text empty and adds one line naming the file to
// `errors`; a private key file readable by group or others adds a line to `warnings`.
// Either list may be null. An empty `directory` reads nothing. True when all four texts were
// read.
bool ReadKeyMaterial(const std::string& directory, KeyMaterial* material, std::vector<std::string>* errors,
                     std::vector<std::string>* warnings);

// True when the material imports completely (both RSA keys of one pair and the AES key and
// IV); otherwise false with the import's error text in `error`.
bool CheckKeyMaterial(const KeyMaterial& material, std::string* error);

// Writes a fresh set to `directory` (created 0700 when missing): an RSA key pair of `bits`
// bits (1024 or 2048), a random AES-256 key and IV encrypted under its public key. The private
// key file is created 0600. Existing key files are not overwritten. False with a one-line
// reason in `error` (may be null) on failure.
bool GenerateKeyMaterial(const std::string& directory, int bits, std::string* error);

// The per-user configuration folder: $XDG_CONFIG_HOME when it is absolute, else $HOME/.config
// (the home folder from the user database when HOME is unset); empty when there is no home.
std::string UserConfigHome();

// Per-user default key directory: UserConfigHome()/qvsso/keys; empty when there is no home.
std::string DefaultKeyDirectory();

}  // namespace Crypto
}  // namespace Quorvane
