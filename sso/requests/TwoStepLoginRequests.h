// Two-step login and logout: the pieces of the family that are worth using on their own, the
// coarse login error a product gets beside the library's detailed one and the conversions of a
// cookie jar between the protocol's JSON values and the library's JSON form. Pure functions
// apart from the library calls; safe from any thread.
#pragma once

#include "webservices/NetworkCookieJar.h"

#include <json/value.h>

#include <string>

namespace Quorvane {
namespace SSO {

// "LoginError" for a `LoginErrorEx` value: 0 for success, 1 for rejected credentials (3, 4),
// 2 for everything else.
int CoarseLoginError(int loginErrorEx);

// Fills `jar` from the JSON value of a "LoginCookies" field. `text` receives the value as JSON
// text (for a masked log line). False when the value is not an object or the library does not
// accept every cookie; the cookies it did accept stay in the jar.
bool JsonToCookieJar(const Json::Value& cookies, WebServices::NetworkCookieJar& jar, std::string& text);

// The jar in the library's JSON form as a JSON value (null when the library's text does not
// parse). Returns the library's conversion result.
bool CookieJarToJson(const WebServices::NetworkCookieJar& jar, Json::Value& cookies);

}  // namespace SSO
}  // namespace Quorvane
