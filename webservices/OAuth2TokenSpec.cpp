// Description of one OAuth2 token.
#include "webservices/OAuth2TokenSpec.h"

#include "webservices/common/Text.h"

namespace Quorvane {
namespace WebServices {

OAuth2TokenSpec::OAuth2TokenSpec() : type(OAuth2TokenStandard) {}
OAuth2TokenSpec::~OAuth2TokenSpec() = default;
OAuth2TokenSpec::OAuth2TokenSpec(const OAuth2TokenSpec& other) = default;
OAuth2TokenSpec& OAuth2TokenSpec::operator=(const OAuth2TokenSpec& other) = default;

int OAuth2TokenSpec::GetType() const {
    return type;
}
void OAuth2TokenSpec::SetType(int value) {
    type = value;
}
const wchar_t* OAuth2TokenSpec::GetName() const {
    return name.c_str();
}
void OAuth2TokenSpec::SetName(const wchar_t* value) {
    name = Common::Wide(value);
}
const wchar_t* OAuth2TokenSpec::GetScope() const {
    return scope.c_str();
}
void OAuth2TokenSpec::SetScope(const wchar_t* value) {
    scope = Common::Wide(value);
}
const wchar_t* OAuth2TokenSpec::GetAudience() const {
    return audience.c_str();
}
void OAuth2TokenSpec::SetAudience(const wchar_t* value) {
    audience = Common::Wide(value);
}

const wchar_t* OAuth2TokenSpec::GetResource() const {
    return resource.c_str();
}
void OAuth2TokenSpec::SetResource(const wchar_t* value) {
    resource = Common::Wide(value);
}

bool OAuth2TokenSpec::operator==(const OAuth2TokenSpec& o) const {
    return type == o.type && name == o.name && scope == o.scope && audience == o.audience &&
           resource == o.resource;
}

}  // namespace WebServices
}  // namespace Quorvane
