// The deployment's key material as files in a key directory, shared by the server and the
// products: reading it, generating a fresh set, and the per-user default directory.
// Files: private-key.pem (PKCS#1 RSAPrivateKey PEM), public-key.pem (PKCS#1 RSAPublicKey PEM),
// aes-key.b64 and aes-iv.b64 (Base64, no line breaks, of the 32-byte AES-256 key and the
// 16-byte IV, each RSAES-PKCS1-v1_5-encrypted under the public key). All functions are
// reentrant and may be called from any thread.
#pragma once

#include <string>
#include <vector>

class WinCryptor;

namespace Quorvane {
namespace Crypto {

extern const char* const kPrivateKeyFileName;  // "private-key.pem"
extern const char* const kPublicKeyFileName;   // "public-key.pem"
extern const char* const kAesKeyFileName;      // "aes-key.b64"
extern const char* const kAesIvFileName;       // "aes-iv.b64"

// Key files larger than this are not key material: the PEM text of a 16384-bit private key,
// the longest the cryptor imports, is about 12 KiB.
constexpr long kKeyFileLimitBytes = 16 * 1024;

// The four texts a WinCryptor is built from; an empty text means that item is absent. The
// private key text is wiped when the object goes.
struct KeyMaterial {
    KeyMaterial() = default;
    KeyMaterial(const KeyMaterial&) = default;
    KeyMaterial& operator=(const KeyMaterial&) = default;
    ~KeyMaterial() { WipePrivateKey(); }
    // Overwrites the private key text and empties it.
    void WipePrivateKey();

    std::string privateKeyPem;
    std::string publicKeyPem;
    std::string aesKeyCipher;
    std::string aesIvCipher;
    // The key directory the texts were read from; empty when they were not read from one.
    std::string directory;
};

// Reads the four files of `directory`, trailing whitespace removed. The directory must belong
// to this process's user and not be writable by group or others; otherwise nothing is read.
// Each file is opened without following links or blocking and must be a regular, non-empty
// file of this user of at most kKeyFileLimitBytes that group and others cannot write; the
// private key file may not be accessible to them at all. The PEM files must hold the PKCS#1
// forms (BEGIN RSA PRIVATE KEY, BEGIN RSA PUBLIC KEY, unencrypted). A file that fails any of
// this leaves its text empty and adds one line naming the file to `errors` (may be null).
// An empty `directory` reads nothing. True when all four texts were read.
bool ReadKeyMaterial(const std::string& directory, KeyMaterial* material, std::vector<std::string>* errors);

// True when the material imports completely (both RSA keys of one pair and the AES key and
// IV); otherwise false with one line in `error` that names the key file of the first failure
// (its path when the material was read from a directory).
bool CheckKeyMaterial(const KeyMaterial& material, std::string* error);

// The first failed key import of `cryptor`, built from texts read from `directory`, as one line
// naming the key file ("Key file DIR/private-key.pem does not import: <reason>"); empty when
// every key it was given imported.
std::string ImportFailureLine(const WinCryptor& cryptor, const std::string& directory);

// Writes a fresh set to `directory` (created 0700 when missing): an RSA key pair of `bits`
// bits (1024 or 2048), a random AES-256 key and IV encrypted under its public key. The private
// key file is created 0600. Existing key files are not overwritten. False with a one-line
// reason in `error` (may be null) on failure.
bool GenerateKeyMaterial(const std::string& directory, int bits, std::string* error);

// The per-user configuration folder: $XDG_CONFIG_HOME when it is absolute, else $HOME/.config
// (the home folder from the user database when HOME is unset); empty when there is no home.
std::string UserConfigHome();
// The per-user state folder: $XDG_STATE_HOME when it is absolute, else $HOME/.local/state; empty
// when there is no home.
std::string UserStateHome();

// Per-user default key directory: UserConfigHome()/qvsso/keys; empty when there is no home.
std::string DefaultKeyDirectory();

}  // namespace Crypto
}  // namespace Quorvane
