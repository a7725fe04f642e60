// The cryptor implementation: an RSA key pair and an AES-256 key with its fixed IV, imported
// once at construction from texts, every operation done with OpenSSL's EVP interfaces.
// Byte strings are big-endian as PKCS#1 writes them; failure texts carry the system codes
// that the same failures have under the CryptoAPI (see CryptoErrorCodes.h).
// Threads: after construction every operation may be called from several threads at once. The
// keys are only read, each call makes its own OpenSSL contexts, and the error text, written
// only by a call that fails, has a lock of its own (the text GetErrorText gives is that of the
// latest failure of any thread). Construction and destruction happen on one thread.
#pragma once

#include "crypto/IRsaCryptor.h"

#include <mutex>
#include <string>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_md_st EVP_MD;
typedef struct evp_cipher_st EVP_CIPHER;

class WinCryptor : public Quorvane::WebServices::IRsaCryptor {
public:
    // Imports, in this order, the private key, the public key and the AES key and IV (the
    // latter two decrypted with the private key). An empty text means that item is absent.
    // RSA keys are PKCS#1 of 1024 bits or more; the AES key and IV must decrypt to exactly 32
    // and 16 bytes. A failed import leaves its key absent and its reason in the error text;
    // construction itself never fails.
    WinCryptor(const std::string& privateKeyPem, const std::string& publicKeyPem,
               const std::string& aesKeyCipher, const std::string& aesIvCipher);
    ~WinCryptor() override;
    WinCryptor(const WinCryptor&) = delete;
    WinCryptor& operator=(const WinCryptor&) = delete;

    // The key items of construction, in the order they are imported.
    enum class KeyItem { kNone, kPrivateKey, kPublicKey, kAesKey, kAesIv };
    // The item whose import failed first at construction (kNone when every item given imported)
    // and, in `text` (may be null), that failure's error text. A later import may fail because of
    // an earlier one (no private key to decrypt the AES items with): the first names the cause.
    KeyItem FirstImportFailure(std::string* text) const;

    size_t GetKeySize() override;
    bool Sign(const uint8_t* data, size_t dataLen, uint8_t* signature, size_t signatureCapacity,
              size_t* signatureLen) override;
    bool Verify(const uint8_t* data, size_t dataLen, const uint8_t* signature, size_t signatureLen) override;
    bool Encrypt(const uint8_t* plain, size_t plainLen, uint8_t* out, size_t outCapacity,
                 size_t* outLen) override;
    bool Decrypt(const uint8_t* cipher, size_t cipherLen, uint8_t* out, size_t outCapacity,
                 size_t* outLen) override;
    bool EncryptAes(const uint8_t* plain, size_t plainLen, uint8_t* out, size_t outCapacity,
                    size_t* outLen) override;
    bool DecryptAes(const uint8_t* cipher, size_t cipherLen, uint8_t* out, size_t outCapacity,
                    size_t* outLen) override;
    bool HmacSha1(const uint8_t* key, size_t keyLen, const uint8_t* data, size_t dataLen, uint8_t* out,
                  size_t* outLen) override;
    unsigned int GetErrorText(char* buffer, size_t capacity) override;

private:
    bool ImportKey(const std::string& pem, bool isPrivate);
    bool ImportAesKey(const std::string& keyCipher, const std::string& ivCipher);
    // Decrypts the Base64 AES item into exactly `size` bytes of `out`; false with the reason.
    bool DecryptAesItem(const std::string& itemBase64, const wchar_t* what, unsigned char* out, size_t size,
                        std::wstring* reason);
    void NoteImportFailure(KeyItem item);
    bool AcquireAlgorithms(std::wstring* reason);
    bool HashSha1(const uint8_t* data, size_t dataLen, unsigned char* digest, unsigned int* digestLen);
    bool RunAes(bool encrypt, const uint8_t* in, size_t inLen, uint8_t* out, size_t outCapacity,
                size_t* outLen);
    // The latest failure's text, under errorMutex.
    void SetErrorText(std::wstring text);
    std::wstring ErrorText() const;

    EVP_MD* sha1 = nullptr;  // fetched at the first key import, kept until destruction
    EVP_PKEY* publicKey = nullptr;
    EVP_PKEY* privateKey = nullptr;
    unsigned int keyBits = 1024;
    EVP_CIPHER* aesCipher = nullptr;  // kept while the AES key exists
    bool hasAesKey = false;
    unsigned char aesKey[32] = {};
    unsigned char aesIv[16] = {};
    mutable std::mutex errorMutex;
    std::wstring errorText;  // guarded by errorMutex
    // The error text as construction left it: what a missing AES key is explained with.
    std::wstring importErrorText;
    KeyItem firstFailedItem = KeyItem::kNone;
    std::wstring firstFailureText;
};
