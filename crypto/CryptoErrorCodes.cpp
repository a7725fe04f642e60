/*
 * Turns a numeric error code into message text by a linear search of a fixed table. TextWithCode
 * builds on that lookup, putting the caller's prefix and the code in hexadecimal in front of the
 * text.
 */
#include "crypto/CryptoErrorCodes.h"

#include <cwchar>

namespace Quorvane {
namespace Crypto {

std::wstring SystemMessageText(uint32_t code) {
    struct Entry {
        uint32_t code;
        const wchar_t* text;
    };
    static const Entry kTable[] = {
        {kErrorModuleNotFound, L"The specified module could not be found."},
        {kNteBadHash, L"Bad Hash."},
        {kNteBadKey, L"Bad Key."},
        {kNteBadLen, L"Bad Length."},
        {kNteBadData, L"Bad Data."},
        {kNteBadSignature, L"Invalid Signature."},
        {kNteBadAlgId, L"Invalid algorithm specified."},
        {kNteNoMemory, L"Insufficient memory was available to complete the operation."},
        {kNteProviderDllFail, L"Provider DLL failed to initialize correctly."},
        {kNteFail, L"An internal error occurred."},
        {kAsn1Eod, L"ASN1 unexpected end of data."},
        {kAsn1BadTag, L"ASN1 bad tag value met."},
    };
    for (const Entry& e : kTable) {
        if (e.code == code)
            return e.text;
    }
    // An unknown code is no failure here: TextWithCode then ends in ": " with nothing after it.
    return std::wstring();
}

std::wstring TextWithCode(const wchar_t* prefix, uint32_t code) {
    wchar_t hex[16];
    // With the prefix "0x", kNteBadKey gives "0x80090003: Bad Key.". A 32-bit code needs at most
    // eight digits and the terminator.
    std::swprintf(hex, sizeof hex / sizeof hex[0], L"%x", static_cast<unsigned>(code));
    std::wstring text(prefix);
    text += hex;
    text += L": ";
    text += SystemMessageText(code);
    return text;
}

}  // namespace Crypto
}  // namespace Quorvane
