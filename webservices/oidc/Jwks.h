// The provider's signing keys (a JSON Web Key Set) as OpenSSL public keys, and a cache that
// re-fetches the set once when a token names a key it does not hold (key rotation).
// JwkKey and Jwks are immutable once parsed and may be shared between threads. JwksCache is
// thread-safe: `mutex` guards the current set, which is replaced whole; fetches run without
// the lock, so concurrent callers may fetch at the same time (harmless: the last set wins).
#pragma once

#include "webservices/oidc/OidcError.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace Quorvane {
namespace Oidc {

// One public signing key: RSA (kty "RSA", n, e; a modulus of 2048 to 16384 bits, both odd, e
// above 1 and at most 64 bits) or EC (kty "EC", crv "P-256" or "P-384", x, y on the curve).
class JwkKey {
public:
    JwkKey(std::string kid, std::string kty, std::string crv, std::string alg, evp_pkey_st* key);
    ~JwkKey();
    JwkKey(const JwkKey&) = delete;
    JwkKey& operator=(const JwkKey&) = delete;

    const std::string& Kid() const { return kid; }
    const std::string& Kty() const { return kty; }
    const std::string& Crv() const { return crv; }
    const std::string& Alg() const { return alg; }  // empty: the set did not restrict it

    // True when this key may verify `jwsAlg` (RS256/384/512, PS256/384/512 for RSA keys;
    // ES256 for P-256 and ES384 for P-384) and its own "alg", when given, is the same.
    bool Suits(const std::string& jwsAlg) const;
    // Checks a JWS signature (for ES*, the raw R||S form JOSE uses) over `signingInput`.
    bool Verify(const std::string& jwsAlg, const std::string& signingInput,
                const std::string& signature) const;

private:
    std::string kid;
    std::string kty;
    std::string crv;
    std::string alg;
    evp_pkey_st* key;  // owned
};

class Jwks {
public:
    // Parses a key set. Keys that are not for signatures ("use" other than "sig"), of another
    // type or curve, or malformed are skipped and counted in `skipped`, and so are the entries
    // after the first 100; a document that is not a JSON object with a "keys" array is an error.
    static bool Parse(const std::string& document, Jwks& jwks, std::string& error, int* skipped = nullptr);

    // The key for a token's `kid` and `alg`: the key with that kid (which must suit alg); with
    // an empty kid, the only key that suits alg. Null when there is none.
    std::shared_ptr<const JwkKey> Find(const std::string& kid, const std::string& jwsAlg) const;
    size_t Size() const { return keys.size(); }

private:
    std::vector<std::shared_ptr<const JwkKey>> keys;
};

class JwksCache {
public:
    // Fetches the current set's document (the JWKS URI through IHttpClient in OidcClient; a
    // local text in tests). Called without any lock held.
    using Fetch = std::function<OidcError(std::string& document)>;

    explicit JwksCache(Fetch fetch);

    // The key for `kid`/`alg`: from the cached set, else from a freshly fetched one (one fetch
    // per call at most). Errors: the fetch's error, kProtocol for a bad set or no such key.
    OidcError KeyFor(const std::string& kid, const std::string& jwsAlg, std::shared_ptr<const JwkKey>& key);

    // Drops the cached set (the next KeyFor fetches).
    void Invalidate();
    // Number of fetches so far (for tests and diagnostics).
    int FetchCount() const;

private:
    Fetch fetch;
    mutable std::mutex mutex;
    std::shared_ptr<const Jwks> current;  // null until the first successful fetch
    int fetchCount = 0;
};

}  // namespace Oidc
}  // namespace Quorvane
