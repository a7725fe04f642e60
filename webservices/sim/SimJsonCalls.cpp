// The simulation backend's JSON forms of token specifications, tokens (encrypted) and cookie
// jars: recorded and forceable calls of the common forms.
#include "webservices/sim/SimBackend.h"

#include "webservices/common/JsonForms.h"
#include "webservices/sim/SimCallLog.h"

#include <string>

namespace Quorvane {
namespace WebServices {
namespace Sim {

// Each call builds a SimCall with its name and recorded arguments, then asks it whether a result
// is forced. If so, call.Bool() is returned and the common converter does not run, so the output
// argument keeps what the caller passed in. Otherwise the converter fills it and its own result is
// returned.
bool SimBackend::JsonToOAuth2TokenSpec(const QJsonObject& json, OAuth2TokenSpec& spec) {
    SimCall call("JsonToOAuth2TokenSpec", {});
    return call.Forced() ? call.Bool() : Common::JsonToOAuth2TokenSpec(json, spec);
}

bool SimBackend::OAuth2TokenSpecToJson(const OAuth2TokenSpec& spec, QJsonObject& json) {
    SimCall call("OAuth2TokenSpecToJson", {});
    return call.Forced() ? call.Bool() : Common::OAuth2TokenSpecToJson(spec, json);
}

bool SimBackend::OAuth2TokenToJson(const OAuth2Token& token, QJsonObject& json,
                                   std::shared_ptr<IRsaCryptor> cryptor) {
    // The record receives only the cryptor argument; nothing of the token itself is passed to it.
    SimCall call("OAuth2TokenToJson", {ArgCallback(cryptor.get())});
    return call.Forced() ? call.Bool() : Common::OAuth2TokenToJson(token, json, cryptor);
}

bool SimBackend::JsonToNetworkCookieJar(const QJsonObject& json, NetworkCookieJar& cookies) {
    SimCall call("JsonToNetworkCookieJar", {});
    return call.Forced() ? call.Bool() : Common::JsonToNetworkCookieJar(json, cookies);
}

bool SimBackend::NetworkCookieJarToJson(const NetworkCookieJar& cookies, QJsonObject& json) {
    // The jar is recorded by its count alone, for example "cookies:3", without names or values.
    SimCall call("NetworkCookieJarToJson", {"cookies:" + std::to_string(cookies.GetCookieCount())});
    return call.Forced() ? call.Bool() : Common::NetworkCookieJarToJson(cookies, json);
}

}  // namespace Sim
}  // namespace WebServices
}  // namespace Quorvane
