// Text helpers of the web-services backends: caller-buffer copies, memory handed to callers,
// and conversions between QString, wide text and UTF-8. Pure functions, any thread. Internal
// to the library (not exported).
#pragma once

#include <QString>

#include <string>

namespace Quorvane {
namespace WebServices {
namespace Common {

// The interface's caller-buffer rule: a null buffer returns the text's length; a size of 0 or
// less returns 0; otherwise the text is copied with a terminating zero, cut to size - 1
// characters, and the number of characters copied is returned.
int CopyToBuffer(const std::wstring& text, wchar_t* buffer, int size);

// Copies into memory the caller frees with FreeWebServicesMemory (malloc-based).
wchar_t* DuplicateWide(const std::wstring& text);
char* DuplicateBytes(const std::string& bytes);

std::wstring Wide(const wchar_t* text);  // null reads as empty
std::wstring Wide(const QString& text);
std::wstring WideFromUtf8(const std::string& text);
std::string Utf8(const std::wstring& text);
std::string Utf8(const wchar_t* text);
std::string Utf8(const QString& text);
QString Q(const std::wstring& text);

// Case-insensitive comparison for user names (simple case folding of each character).
bool EqualsIgnoreCase(const std::wstring& a, const std::wstring& b);

}  // namespace Common
}  // namespace WebServices
}  // namespace Quorvane
