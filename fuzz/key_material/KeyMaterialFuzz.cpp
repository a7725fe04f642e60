// Fuzz target: the key-material import. The input holds up to four texts separated by NUL bytes
// (private key PEM, public key PEM, AES key item, AES IV item); they are written as the key
// files of a key directory and imported the way the process cryptor imports them (file reading,
// PEM and Base64 decoding, RSA decryption of the AES items). Whatever was imported, every
// operation must fail cleanly or work; and when the check of the material reports it complete,
// signatures must verify and the RSA and AES encryptions must round-trip.
#include "crypto/IRsaCryptor.h"
#include "crypto/KeyMaterial.h"
#include "crypto/ProcessCryptor.h"
#include "fuzz/FuzzSupport.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "key material invariant broken: %s\n", what);
    std::abort();
}

std::vector<std::string> SplitAtNul(const uint8_t* data, size_t size) {
    std::vector<std::string> parts(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0 && parts.size() < 4)
            parts.emplace_back();
        else
            parts.back().push_back(static_cast<char>(data[i]));
    }
    parts.resize(4);
    return parts;
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!file)
        Fail("key file");
}

// Each operation on an imported cryptor; every result is acceptable, crashes and leaks are not.
void Exercise(Quorvane::WebServices::IRsaCryptor& cryptor, bool complete) {
    static const uint8_t kData[] = "{\n\t\"MessageId\" : \"Login\"\n}";
    uint8_t signature[1024];
    size_t signatureLength = 0;
    const bool signed_ = cryptor.Sign(kData, sizeof kData - 1, signature, sizeof signature, &signatureLength);
    const bool verified = signed_ && cryptor.Verify(kData, sizeof kData - 1, signature, signatureLength);
    cryptor.Verify(kData, sizeof kData - 1, kData, sizeof kData - 1);

    uint8_t cipher[1024], plain[1024];
    size_t cipherLength = 0, plainLength = 0;
    const bool rsaRoundTrip = cryptor.Encrypt(kData, 16, cipher, sizeof cipher, &cipherLength) &&
                              cryptor.Decrypt(cipher, cipherLength, plain, sizeof plain, &plainLength) &&
                              plainLength == 16 && std::memcmp(plain, kData, 16) == 0;
    cryptor.Decrypt(kData, sizeof kData - 1, plain, sizeof plain, &plainLength);

    const bool aesRoundTrip =
        cryptor.EncryptAes(kData, sizeof kData - 1, cipher, sizeof cipher, &cipherLength) &&
        cryptor.DecryptAes(cipher, cipherLength, plain, sizeof plain, &plainLength) &&
        plainLength == sizeof kData - 1 && std::memcmp(plain, kData, plainLength) == 0;
    cryptor.DecryptAes(kData, 16, plain, sizeof plain, &plainLength);

    char text[512];
    cryptor.GetErrorText(text, sizeof text);
    cryptor.GetErrorText(nullptr, 0);
    cryptor.GetKeySize();

    if (complete && (!verified || !rsaRoundTrip || !aesRoundTrip))
        Fail("complete key material does not work");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QvFuzz::InitEnvironment();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string directory = [] {
        const std::string path = QvFuzz::Root() + "/fuzz-keys";
        ::mkdir(path.c_str(), 0700);
        return path;
    }();
    const std::vector<std::string> parts = SplitAtNul(data, size);
    const char* const names[] = {Quorvane::Crypto::kPrivateKeyFileName, Quorvane::Crypto::kPublicKeyFileName,
                                 Quorvane::Crypto::kAesKeyFileName, Quorvane::Crypto::kAesIvFileName};
    for (int i = 0; i < 4; ++i) {
        const std::string path = directory + "/" + names[i];
        WriteFile(path, parts[i]);
        ::chmod(path.c_str(), 0600);
    }

    Quorvane::Crypto::KeyMaterial material;
    std::vector<std::string> errors;
    Quorvane::Crypto::ReadKeyMaterial(directory, &material, &errors);
    std::string error;
    const bool complete = Quorvane::Crypto::CheckKeyMaterial(material, &error);

    auto cryptor = CreateCryptorFromKeyDirectory(directory);
    if (!cryptor)
        Fail("no cryptor");
    Exercise(*cryptor, complete);
    return 0;
}
