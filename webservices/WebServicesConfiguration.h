// A client's configuration record: who the product is to the online services (consumer keys
// and secrets, in the encrypted form `WebServicesPrivate::Encrypt` produces, or plain) and
// which service environment it uses. A plain value: copy it freely; one object is not safe
// for concurrent modification.
//
// Text getters fill a caller buffer (`size` in wide characters): a null buffer returns the
// text's length; a size of 0 or less returns 0; otherwise the text is copied with a
// terminating zero, cut to size - 1 characters if longer, and the number of characters copied
// is returned. Text setters take a zero-terminated wide text; null sets the empty text.
#pragma once

#include "webservices/WebServicesExport.h"

#include <string>

namespace Quorvane {
namespace WebServices {

class QV_WEBSERVICES_EXPORT WebServicesConfiguration {
public:
    WebServicesConfiguration();
    ~WebServicesConfiguration();
    WebServicesConfiguration(const WebServicesConfiguration& other);
    WebServicesConfiguration& operator=(const WebServicesConfiguration& other);

    int GetServer() const;
    void SetServer(int server);

    int GetConsumerKey(wchar_t* buffer, int size) const;
    void SetConsumerKey(const wchar_t* text);
    int GetConsumerSecret(wchar_t* buffer, int size) const;
    void SetConsumerSecret(const wchar_t* text);
    int GetProductLineCode(wchar_t* buffer, int size) const;
    void SetProductLineCode(const wchar_t* text);
    int GetUPIRelease(wchar_t* buffer, int size) const;
    void SetUPIRelease(const wchar_t* text);
    int GetUPIMaster(wchar_t* buffer, int size) const;
    void SetUPIMaster(const wchar_t* text);
    int GetUPIBuild(wchar_t* buffer, int size) const;
    void SetUPIBuild(const wchar_t* text);
    int GetFeatureName(wchar_t* buffer, int size) const;
    void SetFeatureName(const wchar_t* text);
    int GetFeatureVersion(wchar_t* buffer, int size) const;
    void SetFeatureVersion(const wchar_t* text);
    int GetOAuth2ConsumerKey(wchar_t* buffer, int size) const;
    void SetOAuth2ConsumerKey(const wchar_t* text);
    int GetOAuth2ConsumerSecret(wchar_t* buffer, int size) const;
    void SetOAuth2ConsumerSecret(const wchar_t* text);
    int GetOAuth2AccessTokenScope(wchar_t* buffer, int size) const;
    void SetOAuth2AccessTokenScope(const wchar_t* text);

    bool operator==(const WebServicesConfiguration& other) const;
    bool operator!=(const WebServicesConfiguration& other) const { return !(*this == other); }

private:
    int server;
    std::wstring consumerKey;
    std::wstring consumerSecret;
    std::wstring productLineCode;
    std::wstring upiRelease;
    std::wstring upiMaster;
    std::wstring upiBuild;
    std::wstring featureName;
    std::wstring featureVersion;
    std::wstring oauth2ConsumerKey;
    std::wstring oauth2ConsumerSecret;
    std::wstring oauth2AccessTokenScope;
};

}  // namespace WebServices
}  // namespace Quorvane
