// The one JSON reader/writer setting of the system, standard Base64, and UTF-8 <-> wide text.
// Request signatures are computed over WriteJson output, so its exact bytes are part of the
// wire protocol. All functions are pure and safe to call from any thread.
#pragma once

#include <json/value.h>

#include <string>

namespace Quorvane {
namespace Text {

// Parses with JsonCpp's CharReaderBuilder defaults (comments skipped, any root, trailing text
// ignored, last duplicate key wins). False on a syntax error; `value` is then null.
bool ParseJson(const std::string& text, Json::Value& value);

// JsonCpp's StreamWriterBuilder at its default settings: tab-indented, " : ", sorted members,
// no final line feed.
std::string WriteJson(const Json::Value& value);

// Standard alphabet, "=" padding, no line breaks.
std::string Base64Encode(const std::string& bytes);
std::string Base64Encode(const unsigned char* bytes, size_t length);

// Decodes standard Base64 ("=" padding). With `ok` given, it is set to false when the text holds
// characters outside the alphabet or has a length that is not a multiple of four; the result is
// then empty.
std::string Base64Decode(const std::string& text, bool* ok = nullptr);

// UTF-8 to wide text, one wchar_t per character (wchar_t is 32 bits here, so characters above
// U+FFFF stay one unit). Text that is not valid UTF-8 becomes empty.
std::wstring Utf8ToWide(const std::string& text);

// Wide text to standard UTF-8. Units that are not valid code points (lone surrogates, values
// above U+10FFFF) are encoded as U+FFFD.
std::string WideToUtf8(const std::wstring& text);
std::string WideToUtf8(const wchar_t* text);

}  // namespace Text
}  // namespace Quorvane
