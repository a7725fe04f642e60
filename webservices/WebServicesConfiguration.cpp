// A client's configuration record.
#include "webservices/WebServicesConfiguration.h"

#include "webservices/common/Text.h"

namespace Quorvane {
namespace WebServices {

using Common::CopyToBuffer;
using Common::Wide;

// Implements a value record of one number and a set of wide texts. The number is stored as given,
// without a range check, while the texts share one pattern: setters convert through Wide and
// getters copy out through CopyToBuffer. A new record has server 0 and empty texts, and copies own
// their own strings.
WebServicesConfiguration::WebServicesConfiguration() : server(0) {}
WebServicesConfiguration::~WebServicesConfiguration() = default;
WebServicesConfiguration::WebServicesConfiguration(const WebServicesConfiguration& other) = default;
WebServicesConfiguration& WebServicesConfiguration::operator=(const WebServicesConfiguration& other) =
    default;

int WebServicesConfiguration::GetServer() const {
    return server;
}
void WebServicesConfiguration::SetServer(int value) {
    server = value;
}

// Generates one getter and setter pair per text, so that all texts treat null and short buffers
// alike. A new text needs its declarations and member in the header, a use below and a term in
// operator==.
#define QV_CONFIGURATION_TEXT(Name, member)                                    \
    int WebServicesConfiguration::Get##Name(wchar_t* buffer, int size) const { \
        return CopyToBuffer(member, buffer, size);                             \
    }                                                                          \
    void WebServicesConfiguration::Set##Name(const wchar_t* text) {            \
        member = Wide(text);                                                   \
    }

QV_CONFIGURATION_TEXT(ConsumerKey, consumerKey)
QV_CONFIGURATION_TEXT(ConsumerSecret, consumerSecret)
QV_CONFIGURATION_TEXT(ProductLineCode, productLineCode)
QV_CONFIGURATION_TEXT(UPIRelease, upiRelease)
QV_CONFIGURATION_TEXT(UPIMaster, upiMaster)
QV_CONFIGURATION_TEXT(UPIBuild, upiBuild)
QV_CONFIGURATION_TEXT(FeatureName, featureName)
QV_CONFIGURATION_TEXT(FeatureVersion, featureVersion)
QV_CONFIGURATION_TEXT(OAuth2ConsumerKey, oauth2ConsumerKey)
QV_CONFIGURATION_TEXT(OAuth2ConsumerSecret, oauth2ConsumerSecret)
QV_CONFIGURATION_TEXT(OAuth2AccessTokenScope, oauth2AccessTokenScope)

#undef QV_CONFIGURATION_TEXT

bool WebServicesConfiguration::operator==(const WebServicesConfiguration& o) const {
    // Covers every member, and operator!= is derived from it. Texts must match exactly, so the
    // plain and encrypted forms of one key count as different.
    return server == o.server && consumerKey == o.consumerKey && consumerSecret == o.consumerSecret &&
           productLineCode == o.productLineCode && upiRelease == o.upiRelease && upiMaster == o.upiMaster &&
           upiBuild == o.upiBuild && featureName == o.featureName && featureVersion == o.featureVersion &&
           oauth2ConsumerKey == o.oauth2ConsumerKey && oauth2ConsumerSecret == o.oauth2ConsumerSecret &&
           oauth2AccessTokenScope == o.oauth2AccessTokenScope;
}

}  // namespace WebServices
}  // namespace Quorvane
