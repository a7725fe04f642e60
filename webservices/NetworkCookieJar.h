// A set of HTTP cookies that travels between a product and the library in the two-step
// sign-in and sign-out (its JSON form: WebServicesPrivate::NetworkCookieJarToJson). A plain
// value; one object is not safe for concurrent modification. Cookie values are secrets: log
// only their number.
#pragma once

#include "webservices/WebServicesExport.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Quorvane {
namespace WebServices {

struct NetworkCookie {
    std::wstring name;
    std::wstring value;
    std::wstring domain;
    std::wstring path;
    int64_t expires = 0;  // seconds since 1970; 0 for a session cookie
    bool secure = false;
    bool httpOnly = false;
};

class QV_WEBSERVICES_EXPORT NetworkCookieJar {
public:
    NetworkCookieJar();
    ~NetworkCookieJar();
    NetworkCookieJar(const NetworkCookieJar& other);
    NetworkCookieJar& operator=(const NetworkCookieJar& other);

    int GetCookieCount() const;
    // Adds the cookie, replacing one of the same name, domain and path.
    void SetCookie(const NetworkCookie& cookie);
    const std::vector<NetworkCookie>& GetCookies() const;
    // The value of the first cookie of that name; false when there is none.
    bool FindCookie(const std::wstring& name, std::wstring& value) const;
    void Clear();

private:
    std::vector<NetworkCookie> cookies;
};

}  // namespace WebServices
}  // namespace Quorvane
