// Strict UTF-8 decoding to wide text and standard UTF-8 encoding of wide text.
#include "text/TextHelpers.h"

#include <cstdint>
#include <cwchar>

namespace Quorvane {
namespace Text {
namespace {

// Converts between UTF-8 bytes and wide text holding one code point per unit. Decoding is all or
// nothing: the first malformed sequence discards everything decoded before it. Encoding accepts
// any units: both WideToUtf8 forms go through EncodeUtf8, which joins or replaces surrogates so
// that AppendUtf8 receives only encodable values.
static_assert(sizeof(wchar_t) == 4, "one wchar_t per code point needs a 32-bit wchar_t");

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kMaxCodePoint = 0x10FFFF;

bool IsSurrogate(char32_t c) {
    return c >= 0xD800 && c <= 0xDFFF;
}
bool IsHighSurrogate(char32_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
bool IsLowSurrogate(char32_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

// Does not check c, so the caller must have ruled out surrogates and values above U+10FFFF. U+20AC
// takes the three-byte branch and gives E2 82 AC.
void AppendUtf8(char32_t c, std::string& out) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// wchar_t is signed here: negative units fall above U+10FFFF and become U+FFFD.
std::string EncodeUtf8(const wchar_t* text, size_t length) {
    std::string out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        char32_t c = static_cast<char32_t>(text[i]);
        if (IsHighSurrogate(c) && i + 1 < length && IsLowSurrogate(static_cast<char32_t>(text[i + 1]))) {
            // A UTF-16 pair carried in wide text stands for one code point.
            const char32_t low = static_cast<char32_t>(text[++i]);
            // Each half carries ten bits above the 0x10000 offset: D83D DE00 gives 0x10000 +
            // 0xF400 + 0x200 = U+1F600. The increment of i above consumes the low half, which
            // would otherwise be encoded again as U+FFFD.
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        } else if (IsSurrogate(c) || c > kMaxCodePoint) {
            c = kReplacement;
        }
        AppendUtf8(c, out);
    }
    return out;
}

}  // namespace

std::wstring Utf8ToWide(const std::string& text) {
    std::wstring out;
    // Each character takes at least one byte, so the byte count is an upper bound on the units.
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    while (p < end) {
        const unsigned char lead = *p++;
        if (lead < 0x80) {
            out += static_cast<wchar_t>(lead);
            continue;
        }
        int continuation = 0;
        char32_t c = 0;
        // Smallest value that needs this sequence length; E0 80 AF decodes to 0x2F, below 0x800,
        // and is refused as overlong.
        char32_t minimum = 0;
        if (lead >= 0xC2 && lead <= 0xDF) {
            continuation = 1;
            c = lead & 0x1F;
            minimum = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            continuation = 2;
            c = lead & 0x0F;
            minimum = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            continuation = 3;
            c = lead & 0x07;
            minimum = 0x10000;
        } else {
            // Stray continuation byte, the overlong leads C0/C1, or F5..FF.
            return std::wstring();
        }
        // Must precede the loop, which advances p without checking for the end.
        if (end - p < continuation)
            return std::wstring();
        for (int i = 0; i < continuation; ++i) {
            const unsigned char next = *p++;
            if ((next & 0xC0) != 0x80)
                return std::wstring();
            c = (c << 6) | (next & 0x3F);
        }
        // The lead byte alone cannot rule these out: F4 90 80 80 yields 0x110000 and ED A0 80
        // yields the surrogate D800.
        if (c < minimum || c > kMaxCodePoint || IsSurrogate(c))
            return std::wstring();
        out += static_cast<wchar_t>(c);
    }
    return out;
}

std::string WideToUtf8(const wchar_t* text) {
    if (text == nullptr)
        return std::string();
    return EncodeUtf8(text, std::wcslen(text));
}

std::string WideToUtf8(const std::wstring& text) {
    // Passing the size keeps embedded NULs, each encoded as one zero byte.
    return EncodeUtf8(text.data(), text.size());
}

}  // namespace Text
}  // namespace Quorvane
