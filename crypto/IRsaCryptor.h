// The one cryptographic interface of the server: RSA signatures and their verification, RSA
// encryption and decryption, AES encryption and decryption, a keyed SHA-1 hash and the text of
// the last failure. The web-services library receives cryptors through this interface, so the
// order of the operations and their argument types are part of its binary contract.
// Byte strings are in the algorithms' standard order (RSA values big-endian, as PKCS#1 writes
// them). An implementation says whether it may be called from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Quorvane {
namespace WebServices {

// Exported type information, so that the interface is one type across shared libraries.
class __attribute__((visibility("default"))) IRsaCryptor {
public:
    virtual ~IRsaCryptor() = default;

    // Size of the RSA key in bytes (block size of the private key).
    virtual size_t GetKeySize() = 0;

    // RSASSA-PKCS1-v1_5 with SHA-1 under the private key. `signatureLen` is set to 0 first.
    virtual bool Sign(const uint8_t* data, size_t dataLen, uint8_t* signature, size_t signatureCapacity,
                      size_t* signatureLen) = 0;

    // RSASSA-PKCS1-v1_5 with SHA-1 under the public key; false also for a signature that does
    // not match.
    virtual bool Verify(const uint8_t* data, size_t dataLen, const uint8_t* signature,
                        size_t signatureLen) = 0;

    // RSAES-PKCS1-v1_5 under the public key. `outLen` is set to 0 first.
    virtual bool Encrypt(const uint8_t* plain, size_t plainLen, uint8_t* out, size_t outCapacity,
                         size_t* outLen) = 0;

    // RSAES-PKCS1-v1_5 under the private key. `outLen` is set to 0 first.
    virtual bool Decrypt(const uint8_t* cipher, size_t cipherLen, uint8_t* out, size_t outCapacity,
                         size_t* outLen) = 0;

    // AES-256-CBC with PKCS#7 padding and the key's fixed IV: the same plaintext always gives
    // the same ciphertext. `outLen` is set to 0 first.
    virtual bool EncryptAes(const uint8_t* plain, size_t plainLen, uint8_t* out, size_t outCapacity,
                            size_t* outLen) = 0;
    virtual bool DecryptAes(const uint8_t* cipher, size_t cipherLen, uint8_t* out, size_t outCapacity,
                            size_t* outLen) = 0;

    // HMAC-SHA1; writes 20 bytes to `out`, which must have that much room. Keys longer than
    // 128 bytes are refused. Records no error text.
    virtual bool HmacSha1(const uint8_t* key, size_t keyLen, const uint8_t* data, size_t dataLen,
                          uint8_t* out, size_t* outLen) = 0;

    // Text of the last failure as UTF-8. With a null buffer: the text's length in UTF-16 units.
    // Otherwise copies the text with its terminator and returns the bytes copied without it;
    // when it does not fit, the buffer is left empty and the result is 0.
    virtual unsigned int GetErrorText(char* buffer, size_t capacity) = 0;
};

}  // namespace WebServices
}  // namespace Quorvane
