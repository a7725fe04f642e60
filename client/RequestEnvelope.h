// The JSON texts a product exchanges with the server: the request envelope it sends (with its
// timestamp and, when a signing key is at hand, the signature over the payload), the response
// envelope and the event object it receives. Pure functions; any thread.
#pragma once

#include "crypto/IRsaCryptor.h"

#include <json/value.h>

#include <cstdint>
#include <string>

namespace Quorvane {
namespace Client {

// Builds {"Authorization": {"Timestamp", "Signature"}, "Payload": {"MessageId", "SessionId",
// "Body"}}. The signature is RSASSA-PKCS1-v1_5/SHA-1 of the payload as WriteJson writes it,
// which is the text the server verifies; it is left out when `signer` is null. False with a
// reason when signing fails.
bool EncodeRequest(const std::string& name, const std::string& sessionId, const Json::Value& body,
                   int64_t timestamp, Quorvane::WebServices::IRsaCryptor* signer, std::string* text,
                   std::string* error);

// Reads a response envelope: "Result" (a boolean) and "Body". False with a reason when the
// text is not a response envelope.
bool DecodeResponse(const std::string& text, bool* result, Json::Value* body, std::string* error);

// Reads an event object: "MessageId" (a string) and "Body". False with a reason when the text
// is not an event object.
bool DecodeEvent(const std::string& text, std::string* name, Json::Value* body, std::string* error);

// True for the requests the server accepts only with a valid signature.
bool IsSignedRequest(const std::string& name);

// The seconds since 1970 of the system clock, as the server's timestamp check reads it.
int64_t CurrentTimestamp();

}  // namespace Client
}  // namespace Quorvane
