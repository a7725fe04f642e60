// A set of HTTP cookies of the two-step flows.
#include "webservices/NetworkCookieJar.h"

namespace Quorvane {
namespace WebServices {

NetworkCookieJar::NetworkCookieJar() = default;
NetworkCookieJar::~NetworkCookieJar() = default;
NetworkCookieJar::NetworkCookieJar(const NetworkCookieJar& other) = default;
NetworkCookieJar& NetworkCookieJar::operator=(const NetworkCookieJar& other) = default;

int NetworkCookieJar::GetCookieCount() const {
    return static_cast<int>(cookies.size());
}

void NetworkCookieJar::SetCookie(const NetworkCookie& cookie) {
    for (NetworkCookie& c : cookies) {
        if (c.name == cookie.name && c.domain == cookie.domain && c.path == cookie.path) {
            c = cookie;
            return;
        }
    }
    cookies.push_back(cookie);
}

const std::vector<NetworkCookie>& NetworkCookieJar::GetCookies() const {
    return cookies;
}

bool NetworkCookieJar::FindCookie(const std::wstring& name, std::wstring& value) const {
    for (const NetworkCookie& c : cookies) {
        if (c.name == name) {
            value = c.value;
            return true;
        }
    }
    return false;
}

void NetworkCookieJar::Clear() {
    cookies.clear();
}

}  // namespace WebServices
}  // namespace Quorvane
