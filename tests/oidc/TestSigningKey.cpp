#include "TestSigningKey.h"

#include "text/TextHelpers.h"
#include "webservices/oidc/Base64Url.h"

#include <json/writer.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <stdexcept>

namespace QvOidcTest {

using Quorvane::Oidc::Base64UrlEncode;

namespace {

std::string BnParam(EVP_PKEY* key, const char* name, int padTo) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1)
        throw std::runtime_error("cannot read a key parameter");
    const int length = padTo > 0 ? padTo : BN_num_bytes(bn);
    std::string out(static_cast<size_t>(length), '\0');
    BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(&out[0]), length);
    BN_free(bn);
    return out;
}

std::string Compact(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

}  // namespace

std::unique_ptr<TestSigningKey> TestSigningKey::Rsa(const std::string& kid) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
    if (!key)
        throw std::runtime_error("RSA key generation failed");
    return std::unique_ptr<TestSigningKey>(new TestSigningKey(kid, key));
}

std::unique_ptr<TestSigningKey> TestSigningKey::Ec(const std::string& kid) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (!key)
        throw std::runtime_error("EC key generation failed");
    return std::unique_ptr<TestSigningKey>(new TestSigningKey(kid, key));
}

TestSigningKey::~TestSigningKey() {
    EVP_PKEY_free(key);
}

Json::Value TestSigningKey::Jwk() const {
    Json::Value jwk(Json::objectValue);
    jwk["kid"] = kid;
    jwk["use"] = "sig";
    if (EVP_PKEY_is_a(key, "RSA")) {
        jwk["kty"] = "RSA";
        jwk["n"] = Base64UrlEncode(BnParam(key, OSSL_PKEY_PARAM_RSA_N, 0));
        jwk["e"] = Base64UrlEncode(BnParam(key, OSSL_PKEY_PARAM_RSA_E, 0));
    } else {
        jwk["kty"] = "EC";
        jwk["crv"] = "P-256";
        jwk["x"] = Base64UrlEncode(BnParam(key, OSSL_PKEY_PARAM_EC_PUB_X, 32));
        jwk["y"] = Base64UrlEncode(BnParam(key, OSSL_PKEY_PARAM_EC_PUB_Y, 32));
    }
    return jwk;
}

std::string TestSigningKey::PublicPem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(length));
    BIO_free(bio);
    return pem;
}

std::string TestSigningKey::Sign(const std::string& alg, const Json::Value& payload) const {
    Json::Value header(Json::objectValue);
    header["alg"] = alg;
    header["typ"] = "JWT";
    header["kid"] = kid;
    const std::string input = SigningInput(header, payload);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    EVP_DigestSignInit(ctx, &pctx, EVP_sha256(), nullptr, key);
    if (alg == "PS256") {
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
    }
    size_t length = 0;
    EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    std::string signature(length, '\0');
    if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(&signature[0]), &length,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
        throw std::runtime_error("signing failed");
    EVP_MD_CTX_free(ctx);
    signature.resize(length);
    if (alg == "ES256") {
        // DER to JOSE's fixed-size R||S.
        const unsigned char* p = reinterpret_cast<const unsigned char*>(signature.data());
        ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(signature.size()));
        std::string raw(64, '\0');
        BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(&raw[0]), 32);
        BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(&raw[32]), 32);
        ECDSA_SIG_free(sig);
        signature = raw;
    }
    return input + "." + Base64UrlEncode(signature);
}

std::string JwksDocument(const std::vector<const TestSigningKey*>& keys) {
    Json::Value doc(Json::objectValue);
    doc["keys"] = Json::Value(Json::arrayValue);
    for (const TestSigningKey* key : keys)
        doc["keys"].append(key->Jwk());
    return Quorvane::Text::WriteJson(doc);
}

std::string SigningInput(const Json::Value& header, const Json::Value& payload) {
    return Base64UrlEncode(Compact(header)) + "." + Base64UrlEncode(Compact(payload));
}

std::string HmacJwt(const std::string& secret, const std::string& kid, const Json::Value& payload) {
    Json::Value header(Json::objectValue);
    header["alg"] = "HS256";
    header["kid"] = kid;
    const std::string input = SigningInput(header, payload);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &length);
    return input + "." + Base64UrlEncode(mac, length);
}

std::string UnsignedJwt(const Json::Value& payload) {
    Json::Value header(Json::objectValue);
    header["alg"] = "none";
    return SigningInput(header, payload) + ".";
}

}  // namespace QvOidcTest
