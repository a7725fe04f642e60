// Text helpers of the web-services backends.
#include "webservices/common/Text.h"

#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <new>

namespace Quorvane {
namespace WebServices {
namespace Common {

// The result does not tell that text was cut: "hello" with size 4 gives "hel" and returns 3. A
// caller who needs all of it asks with a null buffer first, gets 5, and passes a size of 6.
int CopyToBuffer(const std::wstring& text, wchar_t* buffer, int size) {
    if (buffer == nullptr)
        return static_cast<int>(text.size());
    // Must come before the subtraction below: size 0 would become the largest size_t, and nothing
    // would be cut.
    if (size <= 0)
        return 0;
    size_t count = text.size();
    if (count > static_cast<size_t>(size) - 1)
        count = static_cast<size_t>(size) - 1;
    if (count > 0)
        std::memcpy(buffer, text.data(), count * sizeof(wchar_t));
    buffer[count] = L'\0';
    return static_cast<int>(count);
}

wchar_t* DuplicateWide(const std::wstring& text) {
    // One character more than the text, so an empty text still yields a valid, terminated block;
    // null means only that the allocation failed.
    auto* copy = static_cast<wchar_t*>(std::malloc((text.size() + 1) * sizeof(wchar_t)));
    if (copy == nullptr)
        return nullptr;
    if (!text.empty())
        std::memcpy(copy, text.data(), text.size() * sizeof(wchar_t));
    copy[text.size()] = L'\0';
    return copy;
}

// Zeros inside `bytes` are copied too, but the length is not handed back, so a reader that stops
// at the first zero sees less.
char* DuplicateBytes(const std::string& bytes) {
    auto* copy = static_cast<char*>(std::malloc(bytes.size() + 1));
    if (copy == nullptr)
        return nullptr;
    if (!bytes.empty())
        std::memcpy(copy, bytes.data(), bytes.size());
    copy[bytes.size()] = '\0';
    return copy;
}

std::wstring Wide(const wchar_t* text) {
    // Constructing a std::wstring from a null pointer is undefined, hence the test.
    return text == nullptr ? std::wstring() : std::wstring(text);
}

std::wstring Wide(const QString& text) {
    return text.toStdWString();
}

std::wstring WideFromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<int>(text.size())).toStdWString();
}

std::string Utf8(const std::wstring& text) {
    return QString::fromStdWString(text).toUtf8().toStdString();
}

std::string Utf8(const wchar_t* text) {
    return Utf8(Wide(text));
}

std::string Utf8(const QString& text) {
    return text.toUtf8().toStdString();
}

QString Q(const std::wstring& text) {
    return QString::fromStdWString(text);
}

bool EqualsIgnoreCase(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size())
        return false;
    // Compares position by position, so a letter whose other case takes two characters never
    // matches it. std::towlower follows the current C locale.
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i])))
            return false;
    }
    return true;
}

}  // namespace Common
}  // namespace WebServices
}  // namespace Quorvane
