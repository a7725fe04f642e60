#include "sso/SignedRequests.h"

namespace Quorvane {
namespace Protocol {

const std::array<const char*, 12> kSignedRequestNames = {"Handshake",
                                                         "SignRequest",
                                                         "SignUrlForBrowser",
                                                         "GetProxyAuthentication",
                                                         "SetProxyAuthentication",
                                                         "GetOAuth2AccessToken",
                                                         "InitiateLogin",
                                                         "CompleteLogin",
                                                         "Login",
                                                         "Logout",
                                                         "FreezeSSOServerProcess",
                                                         "GetLoginInfo"};

bool IsSignedRequestName(const std::string& name) {
    for (const char* candidate : kSignedRequestNames) {
        if (name == candidate)
            return true;
    }
    return false;
}

}  // namespace Protocol
}  // namespace Quorvane
