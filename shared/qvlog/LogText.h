// Text helpers for log messages: credential masking of JSON texts, truncation of long texts and
// short duration texts. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace Quorvane {
namespace Log {

// Stands in for every masked value, and for the whole text when it is not JSON.
constexpr const char* kMaskText = "***MASKED***";

// Parses `text` as JSON and writes it back (Text::WriteJson layout) with credentials masked:
// with `allValues` false, the value of every credential member ("Password", "AccessToken",
// "LoginCookie", "LoginCookies", "OAuth2AccessToken", "OAuth2Token", the consumer secrets,
// "EncryptedText", "Signature", "signature", "SignedUrl", "Text"), at any depth and of any
// type, becomes kMaskText; a string value that is itself a JSON object (the signed "LoginInfo")
// is masked the same way inside; the token-bearing URL parameters of every other string are
// masked as MaskUrlParameters does. With `allValues` true every string value is kMaskText
// (member names stay). Comments and any text after the first JSON value are dropped. Text that
// is not JSON gives kMaskText alone.
std::string MaskForLog(const std::string& text, bool allValues);

// `text` with the value of every token-bearing URL or form parameter ("id_token_hint", "code",
// "access_token", "refresh_token", "code_verifier", "client_secret", "sig") replaced by
// kMaskText. A parameter is a name right after the start of the text or one of "?&#;" and
// followed by "="; its value runs up to the next "&", "#", ";", white space, quote or angle bracket.
// Everything else is kept byte for byte. The logger applies it to every record.
std::string MaskUrlParameters(const std::string& text);

// Texts longer than 1015 bytes become their first 1000 bytes followed by "... <truncated>"
// (1015 bytes); shorter ones are returned unchanged. The cut counts bytes and may split a
// multi-byte UTF-8 sequence.
std::string TruncateForLog(const std::string& text);

// A duration in milliseconds as short text: "500ms" below one second, otherwise the non-zero
// pieces of "1d:1h:1m:1.001s" (15000 -> "15s", 300000 -> "5m", 61500 -> "1m:1.5s"), with "-" in
// front of negative durations.
std::string FormatDuration(int64_t ms);

}  // namespace Log
}  // namespace Quorvane
