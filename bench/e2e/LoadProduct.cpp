#include "bench/e2e/LoadProduct.h"

#include "text/TextHelpers.h"

#include <unistd.h>

#include <ctime>
#include <vector>

namespace QvLoad {

LoadProduct::LoadProduct(std::shared_ptr<Quorvane::WebServices::IRsaCryptor> cryptor, std::string productName)
    : cryptor(std::move(cryptor)), productName(std::move(productName)) {}

void LoadProduct::Prepare(const std::string& name, const Json::Value& body, bool sign) {
    Json::Value payload(Json::objectValue);
    payload["MessageId"] = name;
    payload["SessionId"] = sessionId;
    payload["Body"] = body;
    payloadText = Quorvane::Text::WriteJson(payload);
    signature.clear();
    if (sign) {
        // Only the `length` bytes that Sign reports are encoded, not the whole buffer. If signing
        // fails, the signature stays empty and the envelope goes out without one.
        std::vector<uint8_t> bytes(cryptor->GetKeySize() + 16);
        size_t length = 0;
        if (cryptor->Sign(reinterpret_cast<const uint8_t*>(payloadText.data()), payloadText.size(),
                          bytes.data(), bytes.size(), &length))
            signature = Quorvane::Text::Base64Encode(bytes.data(), length);
    }
}

std::string LoadProduct::EnvelopeText() const {
    std::string text = "{\"Authorization\":{";
    if (!signature.empty())
        text += "\"Signature\":\"" + signature + "\",";
    text += "\"Timestamp\":" + std::to_string(static_cast<long long>(std::time(nullptr))) + "},\"Payload\":";
    // The payload goes in as the exact text that was signed; serializing it again could change its
    // bytes, and the signature would no longer match.
    text += payloadText;
    text += "}";
    return text;
}

bool LoadProduct::Call() {
    if (!socket.Send(1, EnvelopeText()) || !socket.Receive(answer))
        return false;
    // The server's writer puts exactly this text into a successful answer.
    return answer.find("\"Result\" : true") != std::string::npos;
}

bool LoadProduct::Send() {
    return socket.Send(1, EnvelopeText());
}

bool LoadProduct::CallRaw() {
    return socket.Send(1, EnvelopeText()) && socket.Receive(answer);
}

bool LoadProduct::Request(const std::string& name, const Json::Value& body, bool sign,
                          Json::Value* answerBody) {
    Prepare(name, body, sign);
    if (!socket.Send(1, EnvelopeText()) || !socket.Receive(answer))
        return false;
    Json::Value envelope;
    if (!Quorvane::Text::ParseJson(answer, envelope) || !envelope.isObject())
        return false;
    // Filled in even when "Result" is false; an answer without a "Body" gives a null value.
    if (answerBody)
        *answerBody = envelope["Body"];
    return envelope["Result"].asBool();
}

bool LoadProduct::Handshake(pid_t pid) {
    Json::Value body(Json::objectValue);
    body["Pid"] = Json::Int64(pid > 0 ? pid : ::getpid());
    body["ProductName"] = productName;
    // The server checks that the product's process still runs this executable.
    std::vector<char> exe(4096);
    const ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size() - 1);
    body["ExecutableFile"] = n > 0 ? std::string(exe.data(), static_cast<size_t>(n)) : std::string();
    body["QvSSOClientVersion"] = "load-1.0";
    Json::Value answerBody;
    if (!Request("Handshake", body, true, &answerBody))
        return false;
    sessionId = answerBody["SessionId"].asString();
    return !sessionId.empty();
}

}  // namespace QvLoad
