// Signing, encryption and proxy-credential requests: the library signs requests and browser
// URLs with the client's credentials, encrypts configuration texts, tells the client's
// consumer key, and keeps the proxy settings and credentials. The signing and proxy-credential
// calls get SignDataCallback, through which the library has the server's cryptor sign for it.
// The executors run on handler threads, several at once, and keep no state; nothing they
// handle is logged.
#include "sso/requests/SigningRequests.h"

#include "crypto/ProcessCryptor.h"
#include "shared/qvlog/Logger.h"
#include "sso/requests/BodyFields.h"
#include "sso/requests/RequestTable.h"
#include "text/TextHelpers.h"
#include "webservices/WebServicesManager.h"
#include "webservices/WebServicesManagerEx.h"
#include "webservices/WebServicesPrivate.h"

#include <QString>

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <limits>
#include <string>
#include <vector>

namespace Quorvane {
namespace SSO {

// Both lists go together: the records hold plain pointers into the buffers and would dangle
// without them.
void RequestParamList::Clear() {
    records.clear();
    buffers.clear();
}

// Appends one name/value pair. Lengths are kept as int32_t and the count is handed on as an int,
// so anything larger is refused before a copy is made, and the list stays as it was.
bool RequestParamList::Add(const std::string& name, const std::string& value) {
    constexpr size_t kMaxLength = static_cast<size_t>(std::numeric_limits<int32_t>::max());
    if (name.size() > kMaxLength || value.size() > kMaxLength ||
        records.size() >= static_cast<size_t>(std::numeric_limits<int>::max())) {
        return false;
    }
    // Buffers of exactly the text's length; an empty text still gets a valid address.
    auto copy = [this](const std::string& text) {
        // Each text has an allocation of its own, so its address holds when the list of buffers
        // grows. No terminating zero is added: "abc" takes 3 bytes, and whoever reads the record
        // must go by its length.
        buffers.emplace_back(new char[text.size()]);
        std::memcpy(buffers.back().get(), text.data(), text.size());
        return static_cast<const char*>(buffers.back().get());
    };
    WebServices::RequestParam record;
    record.nameLength = static_cast<int32_t>(name.size());
    record.name = copy(name);
    record.valueLength = static_cast<int32_t>(value.size());
    record.value = copy(value);
    // Added only once both texts are copied, so a listed record points at complete data.
    records.push_back(record);
    return true;
}

// Replaces the contents of `params`. A value that is not an array, null included, counts as no
// parameters and succeeds; a single unreadable element empties the list and fails the whole
// conversion, so a request is never signed with part of its parameters.
bool JsonToRequestParams(const Json::Value& value, RequestParamList& params) {
    params.Clear();
    if (!value.isArray()) {
        return true;
    }
    for (Json::ArrayIndex index = 0; index < value.size(); ++index) {
        // Each element has its own reader, so a fault in it does not show in the reader of the
        // request body; the result of this function is the only sign of it.
        BodyReader element(value[index]);
        const std::string name = element.String("Name");
        const std::string text = element.String("Value");
        if (!element.Ok() || !params.Add(name, text)) {
            params.Clear();
            return false;
        }
    }
    return true;
}

namespace {

using WebServices::FreeWebServicesMemory;
using WebServices::WebServicesManager;
using WebServices::WebServicesManagerEx;
using WebServices::WebServicesPrivate;

// Room first offered for the proxy user name and password, in wide characters; a text that
// fills it is read again with twice the room, up to the most a credential may hold.
constexpr int kProxyCredentialBufferSize = 256;
constexpr int kMaxProxyCredentialChars = 4095;

// Overwrites a secret (a string or a vector of characters) before its memory is given back;
// through a volatile pointer, so the stores are not dropped as dead.
template <typename Text>
void Wipe(Text& text) {
    // Needs a non-const data(), so a const secret cannot be passed. The size stays the same and
    // only the characters become zero.
    volatile typename Text::value_type* characters = text.data();
    for (size_t i = 0; i < text.size(); ++i) {
        characters[i] = typename Text::value_type();
    }
}

// A text returned by the library in memory of its own: converted, freed; false when null.
bool TakeLibraryText(wchar_t* text, Json::Value& field) {
    // `field` is left untouched here, and there is nothing to free.
    if (text == nullptr) {
        return false;
    }
    // The conversion must come before the free, as it reads the library's memory.
    field = Text::WideToUtf8(text);
    FreeWebServicesMemory(text);
    return true;
}

// Reads all fields first, then has the library sign the request and takes over the returned text.
// The consumer key and secret are passed on in the encrypted form in which they came.
bool SignRequest(const QString& key, const Json::Value& body, Json::Value& response) {
    BodyReader reader(body);
    const std::wstring url = reader.WideString("Url");
    const int httpMethod = reader.Int("HttpMethod");
    const int parsingMode = reader.Int("ParsingMode");
    const std::wstring consumerKey = reader.WideString("EncryptedConsumerKey");
    std::wstring consumerSecret = reader.WideString("EncryptedConsumerSecret");
    RequestParamList params;
    // The result is kept until the body's own fields are checked, so a fault in one of those is
    // reported first.
    const bool paramsOk = JsonToRequestParams(reader.Field("Params"), params);
    if (Rejected("SignRequest", reader)) {
        return false;
    }
    // Rejected() looks only at `reader`, so a fault inside an element of "Params" has to be tested
    // and logged separately.
    if (!paramsOk) {
        Log::MainLogger().LogError(
            L"Request SignRequest rejected: Field Params cannot be read as name/value texts");
        return false;
    }
    // The records point into `params`, which therefore has to live until this call returns.
    wchar_t* signature =
        Manager().SignRequest(key, url.c_str(), params.Records(), params.Count(), httpMethod, parsingMode,
                              consumerKey.c_str(), consumerSecret.c_str(), &SignDataCallback);
    // Wiped before the signature is looked at, so a failed signing is covered as well.
    Wipe(consumerSecret);
    // Taken into a local value first, so "Signature" appears in the response only when there is
    // one.
    Json::Value field;
    if (!TakeLibraryText(signature, field)) {
        return false;
    }
    response["Signature"] = field;
    return true;
}

// The text the library returns is answered under "Signature", the same field name as in
// SignRequest.
bool SignUrlForBrowser(const QString& key, const Json::Value& body, Json::Value& response) {
    BodyReader reader(body);
    const std::wstring url = reader.WideString("Url");
    const bool isEncoded = reader.Bool("IsEncoded");
    if (Rejected("SignUrlForBrowser", reader)) {
        return false;
    }
    Json::Value field;
    if (!TakeLibraryText(Manager().SignUrlForBrowser(key, url.c_str(), isEncoded, &SignDataCallback),
                         field)) {
        return false;
    }
    response["Signature"] = field;
    return true;
}

// The client key is not used: the encryption call takes the text alone.
bool Encrypt(const QString&, const Json::Value& body, Json::Value& response) {
    BodyReader reader(body);
    std::wstring text = reader.WideString("Text");
    if (Rejected("Encrypt", reader)) {
        return false;
    }
    QString plain = QString::fromStdWString(text);
    // fromStdWString made a copy, so the wide original can be wiped before the library is called.
    Wipe(text);
    const QString encrypted = WebServicesPrivate::Encrypt(plain);
    // Overwritten before the result is tested, so this copy does not outlast a failed encryption.
    plain.fill(QChar(0));
    // The library answers an empty text only when encryption failed (even an empty plain
    // text encrypts to something), so that is the request's failure, not an answer.
    if (encrypted.isEmpty()) {
        return false;
    }
    response["EncryptedText"] = Text::WideToUtf8(encrypted.toStdWString());
    return true;
}

// Both texts are put in the response only when the library reports success, and the secret goes
// out in the encrypted form the library gave.
bool GetCurrentConfigurationConsumerKey(const QString& key, const Json::Value&, Json::Value& response) {
    QString consumerKey;
    QString encryptedConsumerSecret;
    if (!WebServicesPrivate::GetCurrentConfigurationConsumerKey(key, consumerKey, encryptedConsumerSecret)) {
        return false;
    }
    response["ConsumerKey"] = Text::WideToUtf8(consumerKey.toStdWString());
    response["EncryptedConsumerSecret"] = Text::WideToUtf8(encryptedConsumerSecret.toStdWString());
    return true;
}

// The lookup goes by host name and port; the client key plays no part. A false answer is in the
// response field, while the request itself succeeds.
bool HasProxyAuthentication(const QString&, const Json::Value& body, Json::Value& response) {
    BodyReader reader(body);
    const std::wstring hostName = reader.WideString("HostName");
    const int port = reader.Int("Port");
    if (Rejected("HasProxyAuthentication", reader)) {
        return false;
    }
    response["HasProxyAuthentication"] = Manager().HasProxyAuthentication(hostName.c_str(), port);
    return true;
}

bool GetProxyAuthentication(const QString&, const Json::Value& body, Json::Value& response) {
    BodyReader reader(body);
    const std::wstring hostName = reader.WideString("HostName");
    const int port = reader.Int("Port");
    if (Rejected("GetProxyAuthentication", reader)) {
        return false;
    }
    std::vector<wchar_t> userName;
    std::vector<wchar_t> password;
    bool found = false;
    // A text that fills its buffer may have been cut: read again with more room, so that a
    // product never gets a cut password with Result true.
    for (int size = kProxyCredentialBufferSize;; size *= 2) {
        Wipe(password);
        userName.assign(static_cast<size_t>(size), L'\0');
        password.assign(static_cast<size_t>(size), L'\0');
        found = Manager().GetProxyAuthentication(hostName.c_str(), port, userName.data(), size, password.data(),
                                                 size, &SignDataCallback);
        const size_t userLength = wcsnlen(userName.data(), userName.size());
        const size_t passwordLength = wcsnlen(password.data(), password.size());
        const bool filled = userLength + 1 >= userName.size() || passwordLength + 1 >= password.size();
        if (!found || (!filled && userLength <= kMaxProxyCredentialChars &&
                       passwordLength <= kMaxProxyCredentialChars)) {
            break;
        }
        // The last read offers room beyond the limit, so that a text at the limit is told apart
        // from a longer one.
        if (!filled || size > 2 * kMaxProxyCredentialChars) {
            response["ErrorMessage"] = "The stored proxy credentials are longer than " +
                                       std::to_string(kMaxProxyCredentialChars) + " characters";
            found = false;
            break;
        }
    }
    if (found) {
        response["UserName"] =
            Text::WideToUtf8(std::wstring(userName.data(), wcsnlen(userName.data(), userName.size())));
        std::wstring secret(password.data(), wcsnlen(password.data(), password.size()));
        response["Password"] = Text::WideToUtf8(secret);
        Wipe(secret);
    }
    Wipe(password);
    return found;
}

bool SetProxyAuthentication(const QString&, const Json::Value& body, Json::Value& response) {
    BodyReader reader(body);
    const std::wstring hostName = reader.WideString("HostName");
    const int port = reader.Int("Port");
    const std::wstring userName = reader.WideString("UserName");
    std::wstring password = reader.WideString("Password");
    if (Rejected("SetProxyAuthentication", reader)) {
        Wipe(password);
        return false;
    }
    if (userName.size() > kMaxProxyCredentialChars || password.size() > kMaxProxyCredentialChars) {
        Wipe(password);
        Log::MainLogger().LogError(L"Request SetProxyAuthentication rejected: the user name or password is longer "
                                   L"than the most that can be kept");
        response["ErrorMessage"] = "The proxy user name and password may hold at most " +
                                   std::to_string(kMaxProxyCredentialChars) + " characters each";
        return false;
    }
    const bool stored = Manager().SetProxyAuthentication(hostName.c_str(), port, userName.c_str(),
                                                         password.c_str(), &SignDataCallback);
    Wipe(password);
    return stored;
}

// Takes nothing from the body or the client key; the answer is the manager's.
bool HasProxyInfo(const QString&, const Json::Value&, Json::Value& response) {
    response["HasProxyInfo"] = Manager().HasProxyInfo();
    return true;
}

// Success or failure is the whole answer; the response gets no field.
bool ClearProxyInfo(const QString&, const Json::Value&, Json::Value&) {
    return Manager().ClearProxyInfo();
}

}  // namespace

// The strings are the exact, case-sensitive names by which FindRequestExecutor finds these
// functions. A new executor can be reached only once it is listed here.
const std::vector<RequestEntry>& SigningRequests() {
    static const std::vector<RequestEntry> entries = {
        {"SignRequest", &SignRequest},
        {"SignUrlForBrowser", &SignUrlForBrowser},
        {"Encrypt", &Encrypt},
        {"GetCurrentConfigurationConsumerKey", &GetCurrentConfigurationConsumerKey},
        {"HasProxyAuthentication", &HasProxyAuthentication},
        {"GetProxyAuthentication", &GetProxyAuthentication},
        {"SetProxyAuthentication", &SetProxyAuthentication},
        {"HasProxyInfo", &HasProxyInfo},
        {"ClearProxyInfo", &ClearProxyInfo},
    };
    return entries;
}

}  // namespace SSO
}  // namespace Quorvane
