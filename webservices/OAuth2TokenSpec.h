// Describes one OAuth2 token a client can hold: its name (which identifies it among the
// client's tokens), its type, its scope, its audience and the resource it is for. A plain
// value; one object is not safe for concurrent modification. Its JSON form
// (WebServicesPrivate::JsonToOAuth2TokenSpec) is {"name": text (required, not empty), "type":
// integer, "scope": text, "audience": text, "resource": text (written only when not empty)}.
// Getters return the object's own zero-terminated text, valid until the next change.
#pragma once

#include "webservices/WebServicesExport.h"

#include <string>

namespace Quorvane {
namespace WebServices {

// Token types. A short token (type 1) is small enough to be encrypted in one RSA block.
enum OAuth2TokenType : int {
    OAuth2TokenStandard = 0,
    OAuth2TokenShort = 1,
    OAuth2TokenDevice = 2,
};

class QV_WEBSERVICES_EXPORT OAuth2TokenSpec {
public:
    OAuth2TokenSpec();
    ~OAuth2TokenSpec();
    OAuth2TokenSpec(const OAuth2TokenSpec& other);
    OAuth2TokenSpec& operator=(const OAuth2TokenSpec& other);

    int GetType() const;
    void SetType(int type);
    const wchar_t* GetName() const;
    void SetName(const wchar_t* name);
    const wchar_t* GetScope() const;
    void SetScope(const wchar_t* scope);
    const wchar_t* GetAudience() const;
    void SetAudience(const wchar_t* audience);
    // The resource server the token is for (an absolute URI); empty for none.
    const wchar_t* GetResource() const;
    void SetResource(const wchar_t* resource);

    bool operator==(const OAuth2TokenSpec& other) const;
    bool operator!=(const OAuth2TokenSpec& other) const { return !(*this == other); }

private:
    int type;
    std::wstring name;
    std::wstring scope;
    std::wstring audience;
    std::wstring resource;
};

}  // namespace WebServices
}  // namespace Quorvane
