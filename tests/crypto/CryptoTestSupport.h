// Helpers shared by the cryptor tests: hex and PEM conversions, the public test vectors,
// key directories written at test time, and reference operations straight on OpenSSL.
#pragma once

#include "crypto/IRsaCryptor.h"
#include "crypto/KeyMaterial.h"

#include <json/value.h>

#include <cstdint>
#include <string>
#include <vector>

namespace CryptoTest {

using Bytes = std::vector<uint8_t>;

Bytes FromHex(const std::string& hex);
std::string ToHex(const Bytes& bytes);
std::string AsString(const Bytes& bytes);
Bytes AsBytes(const std::string& text);

// A Wycheproof file of the shared test data, parsed.
Json::Value LoadWycheproof(const std::string& fileName);

// PEM text of `der` under `label`; lineLength 0 gives the form without any line breaks.
std::string MakePem(const std::string& label, const Bytes& der, size_t lineLength);

// PKCS#1 RSAPrivateKey PEM of a PKCS#8 PrivateKeyInfo DER.
std::string Pkcs1PemFromPkcs8(const Bytes& pkcs8Der);

// A fresh key as PKCS#1 / type-specific PEM: RSA of `bits` bits (any size OpenSSL makes), or EC
// on P-256 ("BEGIN EC PRIVATE KEY").
std::string NewRsaPrivateKeyPem(int bits);
std::string NewEcPrivateKeyPem();

// The key of `privateKeyPem` written again as PEM: its key pair or only its public part, in
// `structure` ("type-specific" for PKCS#1, "PrivateKeyInfo", "SubjectPublicKeyInfo"), encrypted
// with AES-256-CBC under `password` when one is given.
std::string ReencodePem(const std::string& privateKeyPem, bool publicPart, const char* structure,
                        const char* password = nullptr);

// Base64 of `item` RSAES-PKCS1-v1_5-encrypted under `publicKeyPem`.
std::string EncryptItem(const std::string& publicKeyPem, const Bytes& item);

// Key material generated once per process with GenerateKeyMaterial (1024 or 2048 bits).
const Quorvane::Crypto::KeyMaterial& GeneratedMaterial(int bits);

// Writes the four files of `material` to a fresh folder and returns its path; the private key
// file has mode 0600, the others 0644.
std::string WriteKeyDirectory(const Quorvane::Crypto::KeyMaterial& material, const std::string& hint);

// The cryptor's error text.
std::string ErrorText(Quorvane::WebServices::IRsaCryptor& cryptor);

// Reference operations on OpenSSL directly.
bool ReferenceVerifySha1(const std::string& publicKeyPem, const Bytes& data, const Bytes& signature);
bool ReferenceDecrypt(const std::string& privateKeyPem, const Bytes& cipher, Bytes* plain);
Bytes ReferenceAes256Cbc(const Bytes& key, const Bytes& iv, const Bytes& plain);

}  // namespace CryptoTest
