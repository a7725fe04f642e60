// The process cryptor: one WinCryptor loaded with the deployment's key material, shared by
// every thread of the process (its operations run side by side, none waits for another's RSA
// work), and the signing callback handed to the web-services library. Any thread may call any
// function here; the first GetProcessCryptor() creates the cryptor exactly once, even when
// several threads ask at the same moment.
#pragma once

#include "crypto/IRsaCryptor.h"

#include <memory>
#include <string>

// Sets the key directory the process cryptor reads its key material from. Without it, the
// environment variable QVSSO_KEY_DIR names it, and without that DefaultKeyDirectory() does.
// Returns false (and changes nothing) once the process cryptor exists.
bool SetProcessKeyDirectory(const std::string& directory);

// The key directory the process cryptor uses (or will use at its creation).
std::string GetProcessKeyDirectory();

// The process cryptor, created at the first call from the key directory's material; every
// later call returns the same object. Key files that are missing, refused or do not import leave their
// key absent (logged once) and the operations that need it fail; the cryptor exists all the
// same. Empty only when the cryptor could not be created at all.
std::shared_ptr<Quorvane::WebServices::IRsaCryptor> GetProcessCryptor();

// Builds a cryptor the way the process cryptor is built, from `directory`, with the same log
// lines. For tools and tests that need a cryptor of another key directory.
std::shared_ptr<Quorvane::WebServices::IRsaCryptor> CreateCryptorFromKeyDirectory(
    const std::string& directory);

// The signing callback given to the web-services library: signs `dataLen` bytes of `data`
// with the process cryptor (RSASSA-PKCS1-v1_5, SHA-1, big-endian) into `out`, which has room
// for `outCapacity` bytes. Returns the signature's length, or -1 on any failure (null data,
// negative sizes, no cryptor, a failing Sign; the reason stays in the cryptor's error text).
// `context` is not used.
int SignDataCallback(const char* data, int dataLen, char* out, int outCapacity, void* context);
