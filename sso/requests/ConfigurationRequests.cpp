// Configuration, server and URL requests: a client's configuration record (read on a handler
// thread, written on the host's main thread), the service environment, service URLs and the
// URL overrides of an environment, with the JSON forms of the record and of the overrides.
// Executors keep no state; the handler-thread ones run several at once.
#include "sso/requests/ConfigurationRequests.h"

#include "sso/requests/BodyFields.h"
#include "sso/requests/RequestTable.h"
#include "text/TextHelpers.h"
#include "webservices/WebServicesManagerEx.h"
#include "webservices/WebServicesPrivate.h"

#include <QString>

#include <algorithm>
#include <array>
#include <cwchar>
#include <string>
#include <utility>
#include <vector>

namespace Quorvane {
namespace SSO {

namespace {

using WebServices::UrlOverrideMap;
using WebServices::WebServicesConfiguration;
using WebServices::WebServicesManagerEx;
using WebServices::WebServicesPrivate;

// Counted in wide characters; the same number is given to the getters as their limit.
constexpr int kConfigurationTextSize = 256;

using TextGetter = int (WebServicesConfiguration::*)(wchar_t*, int) const;
using TextSetter = void (WebServicesConfiguration::*)(const wchar_t*);

// Ties a JSON name to the getter and setter of one text, so that writing and reading the record
// walk the same list and cannot disagree on a name. The texts are copied as the getters give them;
// nothing is encrypted or decrypted on the way.
struct TextField {
    const char* name;
    TextGetter get;
    TextSetter set;
};

// The text fields of the record in their wire order; "server" comes before them.
const std::array<TextField, 11>& TextFields() {
    // A new field also needs the array size changed, here and in the `texts` array of
    // JsonToWebServicesConfiguration, which uses the same index for both.
    static const std::array<TextField, 11> fields = {{
        {"encryptedConsumerKey", &WebServicesConfiguration::GetConsumerKey,
         &WebServicesConfiguration::SetConsumerKey},
        {"encryptedConsumerSecret", &WebServicesConfiguration::GetConsumerSecret,
         &WebServicesConfiguration::SetConsumerSecret},
        {"productLineCode", &WebServicesConfiguration::GetProductLineCode,
         &WebServicesConfiguration::SetProductLineCode},
        {"upiRelease", &WebServicesConfiguration::GetUPIRelease, &WebServicesConfiguration::SetUPIRelease},
        {"upiMaster", &WebServicesConfiguration::GetUPIMaster, &WebServicesConfiguration::SetUPIMaster},
        {"upiBuild", &WebServicesConfiguration::GetUPIBuild, &WebServicesConfiguration::SetUPIBuild},
        {"featureName", &WebServicesConfiguration::GetFeatureName, &WebServicesConfiguration::SetFeatureName},
        {"featureVersion", &WebServicesConfiguration::GetFeatureVersion,
         &WebServicesConfiguration::SetFeatureVersion},
        {"encryptedOAuth2ConsumerKey", &WebServicesConfiguration::GetOAuth2ConsumerKey,
         &WebServicesConfiguration::SetOAuth2ConsumerKey},
        {"encryptedOAuth2ConsumerSecret", &WebServicesConfiguration::GetOAuth2ConsumerSecret,
         &WebServicesConfiguration::SetOAuth2ConsumerSecret},
        {"oauth2AccessTokenScope", &WebServicesConfiguration::GetOAuth2AccessTokenScope,
         &WebServicesConfiguration::SetOAuth2AccessTokenScope},
    }};
    return fields;
}

std::string QStringToUtf8(const QString& text) {
    // Goes through wide text so that the conversion to UTF-8 is the one used for the other texts.
    return Text::WideToUtf8(text.toStdWString());
}

bool GetConfiguration(const QString& key, const Json::Value& body, Json::Value& response) {
    (void)body;
    Json::Value configuration;
    // The result is not checked because the conversion has no failing path.
    WebServicesConfigurationToJson(Manager().GetConfiguration(key), configuration);
    response["WebServicesConfiguration"] = configuration;
    return true;
}

bool GetServer(const QString& key, const Json::Value& body, Json::Value& response) {
    (void)key;
    (void)body;
    response["Server"] = Manager().GetServer();
    return true;
}

bool SetServer(const QString& key, const Json::Value& body, Json::Value& response) {
    (void)response;
    BodyReader reader(body);
    // A missing field reads as 0, so a request without Server asks the library for server 0.
    const int server = reader.Int("Server");
    if (Rejected("SetServer", reader)) {
        return false;
    }
    return Manager().SetServer(key, server);
}

bool GetUrl(const QString& key, const Json::Value& body, Json::Value& response) {
    (void)key;
    BodyReader reader(body);
    // Both fields are read strictly even though one is used: an object as UrlCode refuses the
    // request although UrlKey is good. {"UrlCode": 7} looks up code 7, and a body with neither
    // field looks up code 0.
    const std::wstring urlKey = reader.WideString("UrlKey");
    const int urlCode = reader.Int("UrlCode");
    if (Rejected("GetUrl", reader)) {
        return false;
    }
    // A key names the URL more precisely than a code; the code only counts without one.
    const QString url = urlKey.empty() ? WebServicesPrivate::GetUrl(urlCode)
                                       : WebServicesPrivate::GetUrl(QString::fromStdWString(urlKey));
    response["Url"] = QStringToUtf8(url);
    return true;
}

bool GetUrlOverrides(const QString& key, const Json::Value& body, Json::Value& response) {
    (void)key;
    BodyReader reader(body);
    const int server = reader.Int("Server");
    if (Rejected("GetUrlOverrides", reader)) {
        return false;
    }
    // An environment without overrides is answered as null, not as an empty object.
    response["UrlOverrides"] = UrlOverridesToJson(WebServicesPrivate::GetUrlOverrides(server));
    return true;
}

bool SetUrlOverrides(const QString& key, const Json::Value& body, Json::Value& response) {
    (void)key;
    (void)response;
    BodyReader reader(body);
    const int server = reader.Int("Server");
    if (Rejected("SetUrlOverrides", reader)) {
        return false;
    }
    UrlOverrideMap overrides;
    // Field does not mark the reader as failed, so a wrong type has to be caught and logged here.
    // A missing field is null and gives an empty map, which is not an error.
    if (!JsonToUrlOverrides(reader.Field("UrlOverrides"), overrides)) {
        LogRejected("SetUrlOverrides", "Field UrlOverrides cannot be read as an object of texts");
        return false;
    }
    // An empty map is passed on as well: the library decides what setting no override means.
    return WebServicesPrivate::SetUrlOverrides(server, overrides);
}

bool ClearUrlOverrides(const QString& key, const Json::Value& body, Json::Value& response) {
    (void)key;
    (void)response;
    BodyReader reader(body);
    const int server = reader.Int("Server");
    if (Rejected("ClearUrlOverrides", reader)) {
        return false;
    }
    // Takes only the environment: its overrides are cleared together, not by name.
    return WebServicesPrivate::ClearUrlOverrides(server);
}

}  // namespace

bool WebServicesConfigurationToJson(const WebServicesConfiguration& configuration, Json::Value& value) {
    // Drops whatever the caller's value held, so no old member survives.
    value = Json::Value(Json::objectValue);
    value["server"] = configuration.GetServer();
    std::vector<wchar_t> buffer(kConfigurationTextSize, L'\0');
    for (const TextField& field : TextFields()) {
        // The buffer is shared by the fields. Without this, a getter that writes nothing would
        // repeat the text of the field before it.
        std::fill(buffer.begin(), buffer.end(), L'\0');
        (configuration.*field.get)(buffer.data(), kConfigurationTextSize);
        value[field.name] =
            Text::WideToUtf8(std::wstring(buffer.data(), wcsnlen(buffer.data(), buffer.size())));
    }
    return true;
}

bool JsonToWebServicesConfiguration(const Json::Value& value, WebServicesConfiguration& configuration) {
    // Everything is read before anything is set, so a field that cannot be read leaves the
    // record as it was.
    BodyReader reader(value);
    // A missing field is not an error and reads as 0 or empty. The JSON thus replaces the whole
    // record instead of being merged into it: {"server": 2} sets server 2 and blanks the 11 texts.
    const int server = reader.Int("server");
    std::array<std::wstring, 11> texts;
    for (size_t i = 0; i < texts.size(); ++i) {
        texts[i] = reader.WideString(TextFields()[i].name);
    }
    // One check covers the twelve reads above, since a failed reader stays failed.
    if (!reader.Ok()) {
        return false;
    }
    configuration.SetServer(server);
    for (size_t i = 0; i < texts.size(); ++i) {
        (configuration.*TextFields()[i].set)(texts[i].c_str());
    }
    return true;
}

Json::Value UrlOverridesToJson(const UrlOverrideMap& overrides) {
    // JsonToUrlOverrides reads null back as an empty map, so an empty map survives the round trip.
    if (overrides.empty()) {
        return Json::Value();
    }
    Json::Value value(Json::objectValue);
    for (const auto& entry : overrides) {
        value[Text::WideToUtf8(entry.first)] = Text::WideToUtf8(entry.second);
    }
    return value;
}

bool JsonToUrlOverrides(const Json::Value& value, UrlOverrideMap& overrides) {
    // Cleared before any check, so on failure the caller is left with an empty map and not with
    // its old entries.
    overrides.clear();
    if (value.isNull()) {
        return true;
    }
    if (!value.isObject()) {
        return false;
    }
    // Entries are gathered aside, so a bad one in the middle does not leave the caller with the
    // first half.
    UrlOverrideMap read;
    for (auto it = value.begin(); it != value.end(); ++it) {
        try {
            // asString also accepts plain values: 8080 becomes "8080" and null becomes an empty
            // text. An object or array throws, which refuses the whole map.
            read[Text::Utf8ToWide(it.name())] = Text::Utf8ToWide(it->asString());
        } catch (const Json::Exception&) {
            return false;
        }
    }
    overrides = std::move(read);
    return true;
}

// SetConfiguration is not in this list, because it is run through ExecuteSetConfiguration, which
// other files can call directly.
const std::vector<RequestEntry>& ConfigurationRequests() {
    static const std::vector<RequestEntry> entries = {
        {"GetConfiguration", &GetConfiguration},
        {"GetServer", &GetServer},
        {"SetServer", &SetServer},
        {"GetUrl", &GetUrl},
        {"GetUrlOverrides", &GetUrlOverrides},
        {"SetUrlOverrides", &SetUrlOverrides},
        {"ClearUrlOverrides", &ClearUrlOverrides},
    };
    return entries;
}

bool ExecuteSetConfiguration(const QString& clientKey, const Json::Value& body, Json::Value& response) {
    (void)response;
    // Needed because Field answers null for a body of another type, and null reads as a record of
    // blanks: a body that is just a text would wipe the client's configuration. A null body is let
    // through and does give blanks.
    if (!body.isObject() && !body.isNull()) {
        LogRejected("SetConfiguration", "Request body is not a JSON object");
        return false;
    }
    WebServicesConfiguration configuration;
    // The temporary reader may go away after this statement, as Field refers to the body or to the
    // static null value, not to the reader.
    if (!JsonToWebServicesConfiguration(BodyReader(body).Field("WebServicesConfiguration"), configuration)) {
        LogRejected("SetConfiguration", "Field WebServicesConfiguration cannot be read as a configuration");
        return false;
    }
    return Manager().SetConfiguration(clientKey, configuration);
}

}  // namespace SSO
}  // namespace Quorvane
