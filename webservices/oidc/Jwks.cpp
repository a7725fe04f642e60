/*
 * Parses a provider's JSON key set into OpenSSL public keys, picks the one that fits a token's kid
 * and algorithm, and checks signatures with it. Jwks::Parse hands each usable entry to RsaKey or
 * EcKey, which decode the base64url numbers and build the key through FromParams; the raw pointer
 * they return passes into a JwkKey, which frees it. JwksCache::KeyFor looks in the cached set
 * first, and fetches, parses and swaps in a new one when that yields no key. Callers get shared
 * pointers, so a key stays usable after its set has been replaced or dropped.
 */
#include "webservices/oidc/Jwks.h"

#include "text/TextHelpers.h"
#include "webservices/oidc/Base64Url.h"
#include "webservices/oidc/ProviderAnswer.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <json/value.h>

namespace Quorvane {
namespace Oidc {

namespace {

// Compared with the modulus's real bit length, so leading zero bytes in "n" do not lift a short
// key over the limit.
constexpr int kMinRsaBits = 2048;
// Entries of a key set that are looked at; providers publish a handful. Each costs up to about a
// millisecond, and a key set may be as large as an answer (1 MiB): the rest are skipped.
constexpr Json::ArrayIndex kMaxKeyEntries = 100;
// OpenSSL verifies with moduli up to this size; larger keys could never check a signature.
constexpr int kMaxRsaBits = 16384;

// The deleters let unique_ptr own OpenSSL objects, so the early returns below release whatever was
// built so far.
struct BnDeleter {
    void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct BldDeleter {
    void operator()(OSSL_PARAM_BLD* bld) const { OSSL_PARAM_BLD_free(bld); }
};
struct ParamDeleter {
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct PkeyCtxDeleter {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct SigDeleter {
    void operator()(ECDSA_SIG* sig) const { ECDSA_SIG_free(sig); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

// Reads the bytes as an unsigned big-endian number, null when OpenSSL fails. The bytes 01 00 01
// give 65537, the usual RSA exponent.
Bn ToBn(const std::string& bytes) {
    return Bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()),
                        nullptr));
}

// The public key of `type` from `bld`; with `check`, only when OpenSSL's quick public key check
// passes (for an EC key: the point lies on the curve and is not at infinity; on P-256 and P-384,
// whose cofactor is 1, that puts it in the group as well).
EVP_PKEY* FromParams(const char* type, OSSL_PARAM_BLD* bld, bool check) {
    // The builder refers to the pushed numbers and buffers until this call copies them, so the
    // caller must keep them alive up to here.
    std::unique_ptr<OSSL_PARAM, ParamDeleter> params(OSSL_PARAM_BLD_to_param(bld));
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return nullptr;
    if (!check)
        return key;
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> checker(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!checker || EVP_PKEY_public_check_quick(checker.get()) != 1) {
        // No smart pointer owns the key yet, so the failure path frees it by hand; on success the
        // caller becomes the owner.
        EVP_PKEY_free(key);
        return nullptr;
    }
    return key;
}

// A missing member reads as JSON null, so absent and non-string members both give false and leave
// `out` as it was. Parse makes sure that `jwk` is an object before calling this.
bool Member(const Json::Value& jwk, const char* name, std::string& out) {
    const Json::Value& v = jwk[name];
    if (!v.isString())
        return false;
    out = v.asString();
    return true;
}

bool DecodeMember(const Json::Value& jwk, const char* name, std::string& bytes) {
    std::string text;
    return Member(jwk, name, text) && !text.empty() && Base64UrlDecode(text, bytes) && !bytes.empty();
}

EVP_PKEY* RsaKey(const Json::Value& jwk) {
    std::string n;
    std::string e;
    // The exponent limit counts decoded bytes, leading zeros included: 8 bytes are 64 bits.
    if (!DecodeMember(jwk, "n", n) || !DecodeMember(jwk, "e", e) || e.size() > 8)
        return nullptr;
    Bn bnN = ToBn(n);
    Bn bnE = ToBn(e);
    if (!bnN || !bnE)
        return nullptr;
    // Checked here rather than by OpenSSL's public key check: its primality test of the modulus
    // takes seconds for a large one, and a key set may hold hundreds of them.
    const int bits = BN_num_bits(bnN.get());
    // A product of two odd primes is odd, so an even modulus is malformed. An exponent of 1 would
    // make the signature equal to the padded digest, which proves nothing; the oddness test also
    // rules out 0.
    if (bits < kMinRsaBits || bits > kMaxRsaBits || !BN_is_odd(bnN.get()) || !BN_is_odd(bnE.get()) ||
        BN_is_one(bnE.get()))
        return nullptr;
    std::unique_ptr<OSSL_PARAM_BLD, BldDeleter> bld(OSSL_PARAM_BLD_new());
    if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bnN.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bnE.get()) != 1)
        return nullptr;
    return FromParams("RSA", bld.get(), false);
}

// Coordinate length in bytes of a supported curve, 0 for others.
size_t CoordinateLength(const std::string& crv) {
    if (crv == "P-256")
        return 32;
    if (crv == "P-384")
        return 48;
    return 0;
}

EVP_PKEY* EcKey(const Json::Value& jwk, const std::string& crv) {
    const size_t length = CoordinateLength(crv);
    std::string x;
    std::string y;
    // Coordinates must have the full field length, leading zeros included: a 31-byte x on P-256 is
    // refused. The joined point has no separators, so a short x would shift y.
    if (length == 0 || !DecodeMember(jwk, "x", x) || !DecodeMember(jwk, "y", y) || x.size() != length ||
        y.size() != length)
        return nullptr;
    // The byte 04 marks an uncompressed point; for P-256 the result is 1 + 32 + 32 = 65 bytes.
    const std::string point = std::string(1, '\x04') + x + y;
    std::unique_ptr<OSSL_PARAM_BLD, BldDeleter> bld(OSSL_PARAM_BLD_new());
    if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, crv.c_str(), 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1)
        return nullptr;
    return FromParams("EC", bld.get(), true);
}

// Picks the hash from the three digits at the end, so "PS384" and "ES384" both give SHA-384. The
// prefix is not looked at here; Verify has already been through Suits.
const EVP_MD* DigestOf(const std::string& alg) {
    const std::string bits = alg.size() == 5 ? alg.substr(2) : std::string();
    if (bits == "256")
        return EVP_sha256();
    if (bits == "384")
        return EVP_sha384();
    if (bits == "512")
        return EVP_sha512();
    return nullptr;
}

// JOSE's R||S to the DER form OpenSSL verifies.
bool RawToDer(const std::string& raw, size_t coordinateLength, std::string& der) {
    // The two halves are split purely by length: 64 bytes in all for P-256, 96 for P-384.
    if (raw.size() != 2 * coordinateLength)
        return false;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(raw.data());
    std::unique_ptr<ECDSA_SIG, SigDeleter> sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(p, static_cast<int>(coordinateLength), nullptr);
    BIGNUM* s = BN_bin2bn(p + coordinateLength, static_cast<int>(coordinateLength), nullptr);
    // ECDSA_SIG_set0 takes over r and s only when it succeeds; until then they are still ours to
    // free, and BN_free accepts null.
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return false;
    }
    unsigned char* out = nullptr;
    // With a null output pointer OpenSSL allocates the buffer itself, hence the OPENSSL_free after
    // copying.
    const int length = i2d_ECDSA_SIG(sig.get(), &out);
    if (length <= 0)
        return false;
    der.assign(reinterpret_cast<char*>(out), static_cast<size_t>(length));
    OPENSSL_free(out);
    return true;
}

}  // namespace

// Takes ownership of `key`. In the initialisers the names in parentheses are the parameters, not
// the members.
JwkKey::JwkKey(std::string kid, std::string kty, std::string crv, std::string alg, evp_pkey_st* key)
    : kid(std::move(kid)), kty(std::move(kty)), crv(std::move(crv)), alg(std::move(alg)), key(key) {}

JwkKey::~JwkKey() {
    EVP_PKEY_free(key);
}

// Ties the algorithm a token names to the type of key. Names outside these lists, such as "none"
// or "HS256", reach no true branch.
bool JwkKey::Suits(const std::string& jwsAlg) const {
    if (!alg.empty() && alg != jwsAlg)
        return false;
    if (kty == "RSA")
        return jwsAlg == "RS256" || jwsAlg == "RS384" || jwsAlg == "RS512" || jwsAlg == "PS256" ||
               jwsAlg == "PS384" || jwsAlg == "PS512";
    if (kty == "EC")
        return (jwsAlg == "ES256" && crv == "P-256") || (jwsAlg == "ES384" && crv == "P-384");
    return false;
}

bool JwkKey::Verify(const std::string& jwsAlg, const std::string& signingInput,
                    const std::string& signature) const {
    if (!Suits(jwsAlg))
        return false;
    const EVP_MD* md = DigestOf(jwsAlg);
    if (!md)
        return false;
    std::string sig = signature;
    if (kty == "EC" && !RawToDer(signature, CoordinateLength(crv), sig))
        return false;
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    // `pctx` belongs to `ctx` and must not be freed separately.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key) != 1)
        return false;
    // The first letter tells PS* from RS*. PSS in JOSE needs a salt as long as the digest (32
    // bytes for PS256) and the same hash in MGF1; without these calls OpenSSL would check PKCS #1
    // v1.5 padding.
    if (jwsAlg[0] == 'P' && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
                             EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1 ||
                             EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) != 1))
        return false;
    // The result is 0 for a mismatch and may be negative for other errors, so only exactly 1
    // counts as verified.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                            reinterpret_cast<const unsigned char*>(signingInput.data()),
                            signingInput.size()) == 1;
}

// The old keys are cleared first, so a failed parse leaves `jwks` empty; `skipped` is written only
// on success.
bool Jwks::Parse(const std::string& document, Jwks& jwks, std::string& error, int* skipped) {
    jwks.keys.clear();
    int skippedKeys = 0;
    Json::Value root;
    if (!Text::ParseJson(document, root) || !root.isObject() || !root["keys"].isArray()) {
        error = "the key set is not a JSON object with a \"keys\" array";
        return false;
    }
    const Json::Value& entries = root["keys"];
    // A set of 130 entries starts with 30 counted as skipped.
    if (entries.size() > kMaxKeyEntries)
        skippedKeys += static_cast<int>(entries.size() - kMaxKeyEntries);
    for (Json::ArrayIndex i = 0; i < entries.size() && i < kMaxKeyEntries; ++i) {
        const Json::Value& jwk = entries[i];
        std::string kty;
        std::string use;
        std::string kid;
        std::string alg;
        std::string crv;
        if (!jwk.isObject() || !Member(jwk, "kty", kty) ||
            (jwk.isMember("use") && (!Member(jwk, "use", use) || use != "sig"))) {
            ++skippedKeys;
            continue;
        }
        // Both are optional, so the results are ignored: an absent or non-string value leaves the
        // text empty, and an empty alg means no restriction in Suits.
        Member(jwk, "kid", kid);
        Member(jwk, "alg", alg);
        EVP_PKEY* key = nullptr;
        if (kty == "RSA") {
            key = RsaKey(jwk);
        } else if (kty == "EC" && Member(jwk, "crv", crv)) {
            key = EcKey(jwk, crv);
        }
        if (!key) {
            ++skippedKeys;
            continue;
        }
        jwks.keys.push_back(std::make_shared<const JwkKey>(kid, kty, crv, alg, key));
    }
    if (skipped)
        *skipped = skippedKeys;
    return true;
}

// With a kid the first matching key wins. Without one the choice must be unambiguous: two
// unrestricted RSA keys and "RS256" give null rather than a guess.
std::shared_ptr<const JwkKey> Jwks::Find(const std::string& kid, const std::string& jwsAlg) const {
    std::shared_ptr<const JwkKey> only;
    int suitable = 0;
    for (const auto& key : keys) {
        if (!kid.empty()) {
            if (key->Kid() == kid && key->Suits(jwsAlg))
                return key;
        } else if (key->Suits(jwsAlg)) {
            only = key;
            ++suitable;
        }
    }
    return suitable == 1 ? only : nullptr;
}

JwksCache::JwksCache(Fetch fetch) : fetch(std::move(fetch)) {}

OidcError JwksCache::KeyFor(const std::string& kid, const std::string& jwsAlg,
                            std::shared_ptr<const JwkKey>& key) {
    std::shared_ptr<const Jwks> set;
    {
        std::lock_guard<std::mutex> lock(mutex);
        set = current;
    }
    if (set) {
        key = set->Find(kid, jwsAlg);
        if (key)
            return OidcError();
    }
    std::string document;
    OidcError error = fetch(document);
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Failed fetches are counted too.
        ++fetchCount;
    }
    if (!error.Ok())
        return error;
    // Parsed into a separate object, so a bad document leaves the cached set in place.
    auto fresh = std::make_shared<Jwks>();
    std::string reason;
    if (!Jwks::Parse(document, *fresh, reason))
        return OidcError::Make(OidcErrorKind::kProtocol, "the provider's key set: " + reason);
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Stored even when it lacks the wanted key, since it is still the newest set.
        current = fresh;
    }
    key = fresh->Find(kid, jwsAlg);
    if (!key)
        return OidcError::Make(OidcErrorKind::kProtocol,
                               "the provider's key set has no " + jwsAlg + " key" +
                                   (kid.empty() ? std::string(" (the token names none)")
                                                : " with kid \"" + ProviderText(kid) + "\""));
    return OidcError();
}

void JwksCache::Invalidate() {
    std::lock_guard<std::mutex> lock(mutex);
    current.reset();
}

int JwksCache::FetchCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return fetchCount;
}

}  // namespace Oidc
}  // namespace Quorvane
