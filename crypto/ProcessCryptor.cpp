/*
 * Loads one cryptor for the whole process from a key directory and signs with it on behalf of a
 * plain function callback. A directory set beforehand is kept in a single ProcessState; the first
 * request for the cryptor fixes the choice, reads the key files, builds the WinCryptor and stores
 * it for later requests. Key problems are logged and do not stop the creation, so they show up
 * again as failing operations.
 */
#include "crypto/ProcessCryptor.h"

#include "crypto/KeyMaterial.h"
#include "crypto/WinCryptor.h"
#include "shared/qvlog/Logger.h"
#include "text/TextHelpers.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

using Quorvane::WebServices::IRsaCryptor;

namespace {

// Process-wide state. `mutex` guards `directory` and `created`; `cryptor` is written once
// inside `once` and only read afterwards.
struct ProcessState {
    ProcessState() {
        // OpenSSL registers its own clean-up at exit when it initialises; doing that before
        // this object exists makes the cryptor's keys go before OpenSSL does.
        OPENSSL_init_crypto(0, nullptr);
    }
    std::mutex mutex;
    std::string directory;
    bool created = false;
    std::once_flag once;
    std::shared_ptr<IRsaCryptor> cryptor;
};

ProcessState& State() {
    static ProcessState state;
    return state;
}

// An empty setting or an empty environment variable counts as not given and falls through to the
// next source.
std::string ResolveDirectory(const std::string& configured) {
    if (!configured.empty())
        return configured;
    if (const char* env = std::getenv("QVSSO_KEY_DIR"); env && *env)
        return env;
    return Quorvane::Crypto::DefaultKeyDirectory();
}

void LogError(const std::string& text) {
    Quorvane::Log::MainLogger().LogError(Quorvane::Text::Utf8ToWide(text).c_str());
}

}  // namespace

bool SetProcessKeyDirectory(const std::string& directory) {
    ProcessState& state = State();
    std::lock_guard<std::mutex> guard(state.mutex);
    if (state.created)
        return false;
    state.directory = directory;
    return true;
}

std::string GetProcessKeyDirectory() {
    ProcessState& state = State();
    std::lock_guard<std::mutex> guard(state.mutex);
    return ResolveDirectory(state.directory);
}

std::shared_ptr<IRsaCryptor> CreateCryptorFromKeyDirectory(const std::string& directory) {
    Quorvane::Crypto::KeyMaterial material;
    std::vector<std::string> errors;
    Quorvane::Crypto::ReadKeyMaterial(directory, &material, &errors);
    for (const std::string& error : errors)
        LogError(error);
    auto inner = std::make_shared<WinCryptor>(material.privateKeyPem, material.publicKeyPem,
                                              material.aesKeyCipher, material.aesIvCipher);
    // The keys are imported by now; wiping here ends the life of the PEM text before the logging
    // below.
    material.WipePrivateKey();
    const std::string failure = Quorvane::Crypto::ImportFailureLine(*inner, directory);
    if (!failure.empty())
        LogError(failure);
    return inner;
}

std::shared_ptr<IRsaCryptor> GetProcessCryptor() {
    ProcessState& state = State();
    // If the creation throws, the flag stays unset and the next call tries again, but `created` is
    // already true and SetProcessKeyDirectory already refuses.
    std::call_once(state.once, [&state] {
        std::string directory;
        {
            // Marking and resolving under one lock leaves no gap in which SetProcessKeyDirectory
            // could report success for a directory that is not used. The lock ends before the slow
            // file and key work.
            std::lock_guard<std::mutex> guard(state.mutex);
            state.created = true;
            directory = ResolveDirectory(state.directory);
        }
        state.cryptor = CreateCryptorFromKeyDirectory(directory);
    });
    return state.cryptor;
}

int SignDataCallback(const char* data, int dataLen, char* out, int outCapacity, void* /*context*/) {
    if (!data || dataLen < 0 || outCapacity < 0)
        return -1;
    std::shared_ptr<IRsaCryptor> cryptor = GetProcessCryptor();
    if (!cryptor)
        return -1;
    size_t length = 0;
    if (!cryptor->Sign(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(dataLen),
                       reinterpret_cast<uint8_t*>(out), static_cast<size_t>(outCapacity), &length))
        return -1;
    return static_cast<int>(length);
}
