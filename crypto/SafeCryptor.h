// An IRsaCryptor that serialises every call to the cryptor it owns, so that a cryptor that is
// not thread-safe can be shared by several threads (WinCryptor needs no such wrapper).
// Any thread may call any operation; `lock` is held for the whole of each forwarded call and
// guards `inner`. The lock is recursive, so an inner cryptor that calls back into its wrapper
// on the same thread does not block itself. A failed call and the GetErrorText that reads its
// reason are two separate locked calls.
#pragma once

#include "crypto/IRsaCryptor.h"

#include <memory>
#include <mutex>

namespace Quorvane {
namespace WebServices {

class SafeCryptor : public IRsaCryptor {
public:
    // REQUIRES: inner is not null.
    explicit SafeCryptor(std::shared_ptr<IRsaCryptor> inner);
    ~SafeCryptor() override;
    SafeCryptor(const SafeCryptor&) = delete;
    SafeCryptor& operator=(const SafeCryptor&) = delete;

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
    std::shared_ptr<IRsaCryptor> inner;
    std::recursive_mutex lock;
};

}  // namespace WebServices
}  // namespace Quorvane
