/*
 * Turns the JSON text of a request into its session id, name and body, and a result with its body
 * back into JSON text. Decoding runs as a chain of checks that stops at the first failure:
 * envelope shape, field types, timestamp window, then the signature for the names that need one.
 * Session id and body are handed out after the last check, while the name is stored early so that
 * failures can be logged with it. No state is kept between calls, and the current time is a
 * parameter of the inner function, so the window can be checked against a chosen clock value.
 */
#include "sso/RequestEnvelope.h"

#include "sso/SignedRequests.h"

#include "crypto/IRsaCryptor.h"
#include "shared/qvlog/ILogger.h"
#include "shared/qvlog/LogFormat.h"
#include "text/TextHelpers.h"

#include <boost/format.hpp>

#include <chrono>
#include <cstring>

using Quorvane::Text::Base64Decode;
using Quorvane::Text::ParseJson;
using Quorvane::Text::WriteJson;

namespace {

constexpr size_t kErrorTextCapacity = 256;

// Returns a reference to a shared null for a missing member or a non-object, so lookups can be
// chained without tests: with no "Authorization", its "Signature" is null too and reads as an
// empty text. Otherwise the reference points into `object` and lives no longer than it.
const Json::Value& Member(const Json::Value& object, const char* name) {
    static const Json::Value null;
    if (!object.isObject()) {
        return null;
    }
    const Json::Value* found = object.find(name, name + std::strlen(name));
    return found != nullptr ? *found : null;
}

// asString without exceptions: null, numbers and booleans convert; objects and arrays do not.
bool ReadText(const Json::Value& value, std::string* text) {
    // asString throws for these two, so they are refused up front. Null gives "", so an absent
    // field reads as empty; the number 7 gives "7".
    if (value.isObject() || value.isArray()) {
        return false;
    }
    try {
        *text = value.asString();
        return true;
    } catch (const Json::Exception&) {
        return false;
    }
}

// asInt64 without exceptions: null, booleans and numbers within range convert; texts do not.
bool ReadTimestamp(const Json::Value& value, int64_t* timestamp) {
    // Null converts to 0, so a missing timestamp passes here and is then turned down by the window
    // check as far too old. A number beyond the 64-bit range makes asInt64 throw and ends in
    // false.
    if (!(value.isNull() || value.isBool() || value.isNumeric())) {
        return false;
    }
    try {
        *timestamp = value.asInt64();
        return true;
    } catch (const Json::Exception&) {
        return false;
    }
}

void LogSignatureFailure(Quorvane::Log::ILogger* logger, const std::string& reason) {
    Quorvane::Log::LogUtf8(logger, Quorvane::Log::kLevelError,
                           (boost::format("Failed to verify signature. Error: %1%") % reason).str());
}

// The wall clock is needed because the value is compared with a timestamp from another process; a
// steady clock has no epoch the two could share.
int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

bool IsSignedRequest(const std::string& name) {
    return Quorvane::Protocol::IsSignedRequestName(name);
}

bool DecodeRequest(const std::string& text, std::string* sessionId, std::string* name, Json::Value* body,
                   std::string* error, Quorvane::WebServices::IRsaCryptor* cryptor,
                   Quorvane::Log::ILogger* logger, bool peerVouched) {
    return DecodeRequestAt(text, NowSeconds(), sessionId, name, body, error, cryptor, logger, peerVouched);
}

bool DecodeRequestAt(const std::string& text, int64_t nowSeconds, std::string* sessionId, std::string* name,
                     Json::Value* body, std::string* error, Quorvane::WebServices::IRsaCryptor* cryptor,
                     Quorvane::Log::ILogger* logger, bool peerVouched) {
    // The four outputs are required. `cryptor` may be null as long as the request needs no
    // signature check.
    if (sessionId == nullptr || name == nullptr || body == nullptr || error == nullptr) {
        return false;
    }
    // Reset before any check, so a failed call never leaves values of an earlier request in the
    // caller's variables.
    sessionId->clear();
    name->clear();
    *body = Json::Value();
    error->clear();

    if (text.empty()) {
        *error = "Empty json string";
        return false;
    }
    Json::Value envelope;
    if (!ParseJson(text, envelope)) {
        *error = "Failed to convert string to json. Json is invalid.";
        return false;
    }
    if (!envelope.isObject()) {
        *error = "The request envelope is not a JSON object.";
        return false;
    }

    // A reference into `envelope`, which therefore has to outlive all use of it. An absent payload
    // is accepted here and yields an empty name and session id.
    const Json::Value& payload = Member(envelope, "Payload");
    if (!payload.isNull() && !payload.isObject()) {
        *error = "The request payload is not a JSON object.";
        return false;
    }
    std::string requestName;
    if (!ReadText(Member(payload, "MessageId"), &requestName)) {
        *error = "The request name is not a text.";
        return false;
    }
    *name = requestName;

    const Json::Value& authorization = Member(envelope, "Authorization");
    if (!authorization.isNull() && !authorization.isObject()) {
        *error = "The request authorization is not a JSON object.";
        return false;
    }
    std::string signature;
    if (!ReadText(Member(authorization, "Signature"), &signature)) {
        *error = "The request signature is not a text.";
        return false;
    }
    int64_t timestamp = 0;
    if (!ReadTimestamp(Member(authorization, "Timestamp"), &timestamp)) {
        *error = "The request timestamp is not a number.";
        return false;
    }
    // Kept in a local until the signature check is over; the caller's variable is set at the end.
    std::string requestSessionId;
    if (!ReadText(Member(payload, "SessionId"), &requestSessionId)) {
        *error = "The request session id is not a text.";
        return false;
    }

    // Both bounds inclusive. `nowSeconds` is a clock reading, far from the ends of the range.
    if (timestamp < nowSeconds - kTimestampToleranceSeconds ||
        timestamp > nowSeconds + kTimestampToleranceSeconds) {
        *error = (boost::format("Timestamp verification failed. Message timestamp: %ld Current time: %ld") %
                  timestamp % nowSeconds)
                     .str();
        return false;
    }

    // A vouched peer may leave the signature out, but one that it does send is verified like any
    // other. Names that need no signature skip the block even when they carry one.
    if (IsSignedRequest(requestName) && !(peerVouched && signature.empty())) {
        if (signature.empty()) {
            // This reason goes to the logger and not to `error`, which stays empty; the same holds
            // for a failed Verify below.
            LogSignatureFailure(logger, "Signature not found in the payload");
            return false;
        }
        bool base64Ok = false;
        const std::string signatureBytes = Base64Decode(signature, &base64Ok);
        if (!base64Ok) {
            *error = "The request signature is not valid Base64.";
            return false;
        }
        if (cryptor == nullptr) {
            *error = "No cryptor to verify the request signature.";
            return false;
        }
        // The signature is checked against the payload as WriteJson writes it, not against the
        // bytes received. Whitespace in the message thus does not matter, but the signer has to
        // produce exactly this form, and a change to WriteJson's output would make existing
        // signers fail.
        const std::string signedText = WriteJson(payload);
        if (!cryptor->Verify(reinterpret_cast<const uint8_t*>(signedText.data()), signedText.size(),
                             reinterpret_cast<const uint8_t*>(signatureBytes.data()),
                             signatureBytes.size())) {
            char reason[kErrorTextCapacity] = {};
            cryptor->GetErrorText(reason, sizeof(reason));
            // Ends the text inside the buffer even if GetErrorText filled it completely, since it
            // is read as a C string next.
            reason[kErrorTextCapacity - 1] = '\0';
            LogSignatureFailure(logger, reason);
            return false;
        }
    }

    *sessionId = requestSessionId;
    *body = Member(payload, "Body");
    // The body was copied out of the payload, so it stays valid after `envelope` is destroyed
    // here.
    return true;
}

bool EncodeResponse(bool result, const Json::Value& body, std::string* text) {
    if (text == nullptr) {
        return false;
    }
    Json::Value response(Json::objectValue);
    response["Type"] = "response";
    response["Result"] = result;
    // Null becomes {}, so an executor that wrote nothing still yields an object under "Body".
    // Other values pass unchanged.
    response["Body"] = body.isNull() ? Json::Value(Json::objectValue) : body;
    *text = WriteJson(response);
    return true;
}
