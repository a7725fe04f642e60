// The system error codes that cryptor failure texts carry, as the CryptoAPI reports the same
// failures, and their message texts. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace Quorvane {
namespace Crypto {

constexpr uint32_t kErrorModuleNotFound = 0x7e;       // ERROR_MOD_NOT_FOUND
constexpr uint32_t kNteBadHash = 0x80090002;          // NTE_BAD_HASH
constexpr uint32_t kNteBadKey = 0x80090003;           // NTE_BAD_KEY
constexpr uint32_t kNteBadLen = 0x80090004;           // NTE_BAD_LEN
constexpr uint32_t kNteBadData = 0x80090005;          // NTE_BAD_DATA
constexpr uint32_t kNteBadSignature = 0x80090006;     // NTE_BAD_SIGNATURE
constexpr uint32_t kNteBadAlgId = 0x80090008;         // NTE_BAD_ALGID
constexpr uint32_t kNteNoMemory = 0x8009000e;         // NTE_NO_MEMORY
constexpr uint32_t kNteProviderDllFail = 0x8009001d;  // NTE_PROVIDER_DLL_FAIL
constexpr uint32_t kNteFail = 0x80090020;             // NTE_FAIL
constexpr uint32_t kAsn1Eod = 0x80093102;             // CRYPT_E_ASN1_EOD
constexpr uint32_t kAsn1BadTag = 0x8009310b;          // CRYPT_E_ASN1_BADTAG

// The message text of `code`; empty for a code the table does not hold.
std::wstring SystemMessageText(uint32_t code);

// `prefix` (which ends in "0x"), the code in lower-case hexadecimal without leading zeros,
// ": " and the code's message text.
std::wstring TextWithCode(const wchar_t* prefix, uint32_t code);

}  // namespace Crypto
}  // namespace Quorvane
