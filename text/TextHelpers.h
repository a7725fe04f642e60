// The one JSON reader/writer setting of the system, standard Base64, and UTF-8 <-> wide text.
// Request signatures are computed over WriteJson output, so its exact bytes are part of the
// wire protocol. All functions are pure and safe to call from any thread.
#pragma once

#include <json/value.h>

#include <cstddef>
#include <string>

namespace Quorvane {
namespace Text {

// Parses with JsonCpp's CharReaderBuilder defaults except that comments are skipped rather
// than kept (any root, trailing commas allowed, trailing text ignored, last duplicate key
// wins). False on a syntax error or input nested more than 64 levels deep (which also bounds
// what logging a hostile text costs); `value` is then null. Never throws.
bool ParseJson(const std::string& text, Json::Value& value);

// JsonCpp's StreamWriterBuilder at its default settings: tab-indented, " : ", sorted members,
// no final line feed.
std::string WriteJson(const Json::Value& value);

// Standard alphabet, "=" padding, no line breaks.
std::string Base64Encode(const std::string& bytes);
std::string Base64Encode(const unsigned char* bytes, size_t length);

// Decodes standard Base64 ("=" padding): each "=" is read as "A" and one byte is dropped from
// the end for it. With `ok` given the text must be strictly padded Base64 (a multiple of four
// characters, "=" only as the last one or two); otherwise `*ok` is false and the result empty.
// Without `ok`, a missing padding is tolerated; characters outside the alphabet (line breaks
// and spaces included) still give an empty result.
std::string Base64Decode(const std::string& text, bool* ok = nullptr);

// UTF-8 to wide text, one wchar_t per character (wchar_t is 32 bits here, so characters above
// U+FFFF stay one unit). Text that is not valid UTF-8 (stray or missing continuation bytes,
// overlong forms, encoded surrogates, values above U+10FFFF) becomes empty.
std::wstring Utf8ToWide(const std::string& text);

// Wide text to standard UTF-8. A high surrogate directly followed by a low one is taken as the
// UTF-16 pair of one code point; other units that are not valid code points (lone surrogates,
// values above U+10FFFF) are encoded as U+FFFD. The pointer form stops at the first NUL and
// takes a null pointer as empty text.
std::string WideToUtf8(const std::wstring& text);
std::string WideToUtf8(const wchar_t* text);

}  // namespace Text
}  // namespace Quorvane
