// Events a client can raise in the library (WebServicesPrivate::RaiseEvent). Each value that
// names an observer callback makes the library notify its observers with that callback (the
// callback without consumer key); the others are recorded only. The values travel as ints.
#pragma once

#include "webservices/WebServicesExport.h"

namespace Quorvane {
namespace WebServices {

class QV_WEBSERVICES_EXPORT WebServicesPrivateCore {
public:
    enum WebServicesEvent : int {
        EventNone = 0,
        EventLoggedIn = 1,
        EventLoggedOut = 2,
        EventAccountCreated = 3,
        EventTokenRefreshed = 4,
        EventServerChanged = 5,
        EventAboutToLogout = 6,
        EventLoggingOut = 7,
        EventTokenAvailable = 8,
        EventOAuth2TokenAvailable = 9,
        EventOAuth2TokenRefreshed = 10,
        EventOAuth2TokenDiscarded = 11,
        EventTokenQueryFailed = 12,
        EventOAuth2TokenQueryFailed = 13,
        EventLoginDialogOpened = 14,
        EventLoginDialogClosed = 15,
        EventAccountSettingsOpened = 16,
        EventAccountSettingsClosed = 17,
        EventUserActivity = 18,
        // A request of the client that had to run on the host's main thread did not get there
        // in time; observers hear LoginDialogTimeoutInVeDEDIdaruv.
        EventLoginDialogTimeoutInVeDEDIdaruv = 19,
    };

    WebServicesPrivateCore() = delete;
};

}  // namespace WebServices
}  // namespace Quorvane
