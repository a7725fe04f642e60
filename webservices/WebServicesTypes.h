// Plain types shared by the web-services interface: the enumerations (which cross the
// interface as ints; every int is accepted and unknown values are handled as documented at
// each call), the name/value record of a request to sign, the signing callback's type, the
// URL-override map, and the function that frees memory the libraries hand to their callers.
#pragma once

#include "webservices/WebServicesExport.h"

#include <cstdint>
#include <map>
#include <string>

namespace Quorvane {
namespace WebServices {

// Signs `dataLen` bytes of `data` into `out` (room for `outCapacity` bytes); returns the
// signature's length or -1. The libraries call it on whatever thread runs the call that was
// given it, and always pass a null `context`.
using SignDataCallbackFunc = int (*)(const char* data, int dataLen, char* out, int outCapacity,
                                     void* context);

// Service environments (`Server`).
enum Server : int {
    ServerProduction = 0,
    ServerStaging = 1,
    ServerDevelopment = 2,
    ServerQuality = 3,
};

// Caches a client can switch (`CacheType`). Any other value is a valid cache of its own.
enum CacheType : int {
    CacheUserInfo = 0,
    CacheEntitlements = 1,
    CacheProfileImage = 2,
    CacheCloudStorage = 3,
};

// HTTP method of a request to sign (`HttpMethod`). Values outside the list sign as "GET".
enum HttpMethod : int {
    HttpGet = 0,
    HttpPost = 1,
    HttpPut = 2,
    HttpDelete = 3,
    HttpHead = 4,
    HttpPatch = 5,
};

// How `SignRequest` treats the query of the URL (`ParsingMode`).
enum ParsingMode : int {
    ParseUrlQuery = 0,   // query parameters of the URL are signed along with the records
    IgnoreUrlQuery = 1,  // only the records are signed; the URL is taken without its query
};

// Named service URLs (`WebServicesUrlCode`); `GetUrl(code)` answers "" for other values.
enum WebServicesUrlCode : int {
    UrlAccounts = 0,
    UrlLogin = 1,
    UrlLogout = 2,
    UrlAccountSettings = 3,
    UrlProfile = 4,
    UrlOAuth2Token = 5,
    UrlOAuth1RequestToken = 6,
    UrlHelp = 7,
    UrlTermsOfService = 8,
    UrlCloudStorage = 9,
};

// Detailed outcome of `InitiateLogin` (`LoginErrorEx`).
enum LoginErrorEx : int {
    LoginErrorNone = 0,
    LoginErrorNetwork = 1,
    LoginErrorServer = 2,
    LoginErrorInvalidCredentials = 3,
    LoginErrorUnauthorized = 4,
    LoginErrorInProgress = 5,
    LoginErrorNotInitialized = 6,
    LoginErrorUnknownClient = 7,
};

// One name/value pair of a request to sign. The bytes are UTF-8 and not zero-terminated;
// the caller owns them and keeps them alive for the duration of the call.
struct RequestParam {
    int32_t nameLength = 0;
    const char* name = nullptr;
    int32_t valueLength = 0;
    const char* value = nullptr;
};

// URL overrides of one service environment: URL key -> URL.
using UrlOverrideMap = std::map<std::wstring, std::wstring>;

// Frees memory that a web-services call returned to its caller (a `wchar_t*` result or
// output, a byte buffer). Null is accepted.
QV_WEBSERVICES_EXPORT void FreeWebServicesMemory(void* memory);

}  // namespace WebServices
}  // namespace Quorvane
