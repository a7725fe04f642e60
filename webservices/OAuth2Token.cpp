// One OAuth2 access token as handed out.
#include "webservices/OAuth2Token.h"

#include "webservices/common/Text.h"

#include <algorithm>

namespace Quorvane {
namespace WebServices {

OAuth2Token::OAuth2Token() : hasToken(false), expiryTime(0) {}

OAuth2Token::~OAuth2Token() {
    Clear();
}

OAuth2Token::OAuth2Token(const OAuth2Token& other) = default;
OAuth2Token& OAuth2Token::operator=(const OAuth2Token& other) = default;

const wchar_t* OAuth2Token::GetToken() const {
    return hasToken ? token.c_str() : nullptr;
}

void OAuth2Token::SetToken(const wchar_t* value) {
    std::fill(token.begin(), token.end(), L'\0');
    hasToken = value != nullptr;
    token = Common::Wide(value);
}

const OAuth2TokenSpec& OAuth2Token::GetSpec() const {
    return spec;
}

void OAuth2Token::SetSpec(const OAuth2TokenSpec& value) {
    spec = value;
}

int64_t OAuth2Token::GetExpiryTime() const {
    return expiryTime;
}

void OAuth2Token::SetExpiryTime(int64_t secondsSinceEpoch) {
    expiryTime = secondsSinceEpoch;
}

void OAuth2Token::Clear() {
    // Overwrite the secret before the memory is released.
    std::fill(token.begin(), token.end(), L'\0');
    token.clear();
    hasToken = false;
    spec = OAuth2TokenSpec();
    expiryTime = 0;
}

}  // namespace WebServices
}  // namespace Quorvane
