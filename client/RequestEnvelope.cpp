// Request and response envelopes and the event object, as the product side writes and reads them.
#include "client/RequestEnvelope.h"

#include "sso/SignedRequests.h"
#include "text/TextHelpers.h"

#include <chrono>
#include <exception>
#include <vector>

namespace Quorvane {
namespace Client {

namespace {

// Room for a signature of an RSA key up to 16384 bits.
constexpr size_t kMaxSignatureBytes = 2048;

// The buffer starts zeroed, so the text is empty rather than garbage if GetErrorText writes
// nothing.
std::string CryptorError(Quorvane::WebServices::IRsaCryptor* cryptor) {
    char buffer[256] = {};
    cryptor->GetErrorText(buffer, sizeof(buffer));
    return buffer;
}

}  // namespace

bool IsSignedRequest(const std::string& name) {
    return Quorvane::Protocol::IsSignedRequestName(name);
}

int64_t CurrentTimestamp() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Clears `text` before anything can fail, so a false return leaves it empty and the reason in
// `error`.
bool EncodeRequest(const std::string& name, const std::string& sessionId, const Json::Value& body,
                   int64_t timestamp, Quorvane::WebServices::IRsaCryptor* signer, std::string* text,
                   std::string* error) {
    text->clear();
    error->clear();
    Json::Value payload(Json::objectValue);
    payload["MessageId"] = name;
    payload["SessionId"] = sessionId;
    // A null body goes out as {}; a value of another kind, even an array or a string, is passed on
    // unchanged.
    payload["Body"] = body.isNull() ? Json::Value(Json::objectValue) : body;

    Json::Value authorization(Json::objectValue);
    authorization["Timestamp"] = Json::Int64(timestamp);
    if (signer != nullptr) {
        // The signature covers exactly these bytes, and the envelope below writes `payload` out
        // again. Changing `payload` after this point would leave the signature matching a
        // different text.
        const std::string signedText = Quorvane::Text::WriteJson(payload);
        std::vector<uint8_t> signature(kMaxSignatureBytes);
        size_t length = 0;
        if (!signer->Sign(reinterpret_cast<const uint8_t*>(signedText.data()), signedText.size(),
                          signature.data(), signature.size(), &length)) {
            *error = "cannot sign the request: " + CryptorError(signer);
            return false;
        }
        // Encodes just the bytes Sign reported: a 2048-bit key fills 256 of the 2048, and the
        // unused zeros must stay out.
        authorization["Signature"] = Quorvane::Text::Base64Encode(signature.data(), length);
    }

    Json::Value envelope(Json::objectValue);
    envelope["Authorization"] = authorization;
    envelope["Payload"] = payload;
    *text = Quorvane::Text::WriteJson(envelope);
    return true;
}

// The return value tells whether the envelope was readable, not whether the request succeeded: a
// well-formed answer with "Result" false still returns true.
bool DecodeResponse(const std::string& text, bool* result, Json::Value* body, std::string* error) {
    *result = false;
    *body = Json::Value();
    error->clear();
    Json::Value envelope;
    // The object check has to precede the look-ups by name, because JsonCpp treats indexing an
    // array or a number that way as an error.
    if (!Quorvane::Text::ParseJson(text, envelope) || !envelope.isObject()) {
        *error = "the answer is not a JSON object";
        return false;
    }
    const Json::Value& type = envelope["Type"];
    const Json::Value& value = envelope["Result"];
    // A missing key reads as null and fails here. "Result" must be a real boolean, so 1 or "true"
    // is refused. "Body" is not checked and may come back null, so callers test its type.
    if (!type.isString() || type.asString() != "response" || !value.isBool()) {
        *error = "the answer is not a response envelope";
        return false;
    }
    *result = value.asBool();
    *body = envelope["Body"];
    return true;
}

bool DecodeEvent(const std::string& text, std::string* name, Json::Value* body, std::string* error) {
    name->clear();
    *body = Json::Value();
    error->clear();
    Json::Value event;
    if (!Quorvane::Text::ParseJson(text, event) || !event.isObject()) {
        *error = "the event is not a JSON object";
        return false;
    }
    const Json::Value& id = event["MessageId"];
    // An empty string passes as a name, and "Body" may be missing, which yields null.
    if (!id.isString()) {
        *error = "the event has no \"MessageId\"";
        return false;
    }
    *name = id.asString();
    *body = event["Body"];
    return true;
}

}  // namespace Client
}  // namespace Quorvane
