/*
 * Converts a set of entries to and from one encrypted, authenticated byte string.
 * SealSecretEntries writes the entry count and length-prefixed fields into a plain buffer, then
 * encrypts it with AES-256-GCM; UnsealSecretEntries verifies and decrypts before Reader parses
 * anything. The result is laid out as magic, nonce, ciphertext and tag, and both functions compute
 * their offsets from the same constants. A change to the field order or the layout must therefore
 * be made on both sides.
 */
#include "webservices/oidc/secrets/SealedSecrets.h"

#include "webservices/oidc/secrets/SecretsInternal.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstring>
#include <memory>

namespace Quorvane {
namespace Secrets {

using Internal::SetError;
using Internal::Wipe;

namespace {

constexpr char kMagic[] = "QVSSOSE1";
// Leaves out the terminating NUL, so 8 bytes are written and compared.
constexpr size_t kMagicBytes = sizeof kMagic - 1;
// This is OpenSSL's default nonce length for GCM, which is why neither function sets one.
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
// Far more than one user's grants; bounds what a damaged count can make the reader try.
constexpr uint32_t kMaxEntries = 4096;

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

// Most significant byte first, whatever the machine: 258 becomes 00 00 01 02. Reader::Number()
// relies on this order.
void AppendNumber(std::string* out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out->push_back(static_cast<char>((value >> shift) & 0xff));
}

// The length in front lets a field be empty or hold any byte, including NUL: "abc" takes 7 bytes,
// an empty field 4.
void AppendField(std::string* out, const std::string& field) {
    AppendNumber(out, static_cast<uint32_t>(field.size()));
    out->append(field);
}

// Walks the decrypted bytes from front to back. It keeps a reference, so the string must outlive
// it. `position` never passes the end, so the subtractions below cannot wrap around.
class Reader {
public:
    explicit Reader(const std::string& bytes) : bytes(bytes) {}
    bool Number(uint32_t* value) {
        if (bytes.size() - position < 4)
            return false;
        *value = 0;
        for (int i = 0; i < 4; ++i)
            *value = (*value << 8) | static_cast<unsigned char>(bytes[position++]);
        return true;
    }
    bool Field(std::string* field) {
        uint32_t length = 0;
        // Compares with what is left instead of adding to `position`, so a huge length cannot
        // overflow the test.
        if (!Number(&length) || bytes.size() - position < length)
            return false;
        field->assign(bytes, position, length);
        position += length;
        return true;
    }
    bool AtEnd() const { return position == bytes.size(); }

private:
    const std::string& bytes;
    size_t position = 0;
};

const unsigned char* Bytes(const std::string& text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

SecretEntries::~SecretEntries() {
    for (auto& item : items)
        Wipe(&item.second);
}

bool SealSecretEntries(const SecretEntries& entries, const std::string& fileKey, std::string* sealed,
                       std::string* error) {
    if (fileKey.size() != kFileKeyBytes) {
        SetError(error, "The secrets key is not " + std::to_string(kFileKeyBytes) + " bytes long");
        return false;
    }
    std::string plain;
    // No entries still gives these 4 bytes, so an empty set seals to 8 + 12 + 4 + 16 = 40 bytes.
    AppendNumber(&plain, static_cast<uint32_t>(entries.items.size()));
    for (const auto& item : entries.items) {
        AppendField(&plain, std::get<0>(item.first));
        AppendField(&plain, std::get<1>(item.first));
        AppendField(&plain, std::get<2>(item.first));
        AppendField(&plain, item.second);
    }

    std::string out(kMagic, kMagicBytes);
    // Sized once, before the pointers below are taken; a later resize could leave them dangling.
    // GCM ciphertext is exactly as long as its plaintext.
    out.resize(kMagicBytes + kNonceBytes + plain.size() + kTagBytes);
    auto* nonce = reinterpret_cast<unsigned char*>(&out[kMagicBytes]);
    auto* cipherText = nonce + kNonceBytes;
    Cipher ctx(EVP_CIPHER_CTX_new());
    int length = 0;
    int finalLength = 0;
    // The order is fixed: a fresh random nonce for every sealing, since GCM breaks down when a
    // nonce repeats under one key; then the magic as authenticated but unencrypted data (null
    // output); then the text; and the tag only after the final call.
    const bool ok =
        ctx && RAND_bytes(nonce, kNonceBytes) == 1 &&
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(fileKey), nonce) == 1 &&
        EVP_EncryptUpdate(ctx.get(), nullptr, &length, Bytes(out), static_cast<int>(kMagicBytes)) == 1 &&
        EVP_EncryptUpdate(ctx.get(), cipherText, &length, Bytes(plain), static_cast<int>(plain.size())) ==
            1 &&
        EVP_EncryptFinal_ex(ctx.get(), cipherText + length, &finalLength) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                            cipherText + plain.size()) == 1;
    // Runs before the result is looked at, so success and failure both pass through it.
    Wipe(&plain);
    if (!ok) {
        SetError(error, "Cannot encrypt the secrets");
        return false;
    }
    *sealed = std::move(out);
    return true;
}

bool UnsealSecretEntries(const std::string& sealed, const std::string& fileKey, SecretEntries* entries,
                         std::string* error) {
    entries->items.clear();
    if (fileKey.size() != kFileKeyBytes) {
        SetError(error, "the secrets key is not " + std::to_string(kFileKeyBytes) + " bytes long");
        return false;
    }
    // At least 36 bytes are needed, so the subtraction below cannot wrap around.
    if (sealed.size() < kMagicBytes + kNonceBytes + kTagBytes ||
        sealed.compare(0, kMagicBytes, kMagic) != 0) {
        SetError(error, "it is not a secrets file of this program");
        return false;
    }
    const size_t cipherBytes = sealed.size() - kMagicBytes - kNonceBytes - kTagBytes;
    const unsigned char* nonce = Bytes(sealed) + kMagicBytes;
    const unsigned char* cipherText = nonce + kNonceBytes;
    std::string plain(cipherBytes, '\0');
    unsigned char tag[kTagBytes];
    std::memcpy(tag, cipherText + cipherBytes, kTagBytes);
    Cipher ctx(EVP_CIPHER_CTX_new());
    int length = 0;
    int finalLength = 0;
    auto* plainBytes = reinterpret_cast<unsigned char*>(&plain[0]);
    // The tag is compared in the final call, so the bytes in `plain` count for nothing until the
    // whole chain has succeeded. The magic must be fed in as it was when sealing, or the
    // comparison fails.
    const bool decrypted =
        ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(fileKey), nonce) == 1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &length, Bytes(sealed), static_cast<int>(kMagicBytes)) == 1 &&
        EVP_DecryptUpdate(ctx.get(), plainBytes, &length, cipherText, static_cast<int>(cipherBytes)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), plainBytes + length, &finalLength) == 1;
    if (!decrypted) {
        Wipe(&plain);
        SetError(error, "it does not decrypt: it is damaged, was changed, or was written under another key");
        return false;
    }

    Reader reader(plain);
    uint32_t count = 0;
    // The count is bounded before the loop, which also stops at the first field that does not fit.
    bool ok = reader.Number(&count) && count <= kMaxEntries;
    for (uint32_t i = 0; ok && i < count; ++i) {
        std::string service, issuer, subject, secret;
        ok = reader.Field(&service) && reader.Field(&issuer) && reader.Field(&subject) &&
             reader.Field(&secret);
        if (ok)
            entries->items[SecretEntries::Key(service, issuer, subject)] = secret;
        Wipe(&secret);
    }
    // Bytes left after the last entry make the content malformed too.
    ok = ok && reader.AtEnd();
    Wipe(&plain);
    if (!ok) {
        // Entries read before the fault are dropped, so a failure returns an empty set and never a
        // partial one.
        for (auto& item : entries->items)
            Wipe(&item.second);
        entries->items.clear();
        SetError(error, "its content is malformed");
        return false;
    }
    return true;
}

}  // namespace Secrets
}  // namespace Quorvane
