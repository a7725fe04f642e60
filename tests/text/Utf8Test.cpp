#include "text/TextHelpers.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Quorvane::Text::Utf8ToWide;
using Quorvane::Text::WideToUtf8;

TEST(Utf8, ValidTextConvertsBothWays) {
    struct Case {
        std::string utf8;
        std::wstring wide;
    };
    const Case cases[] = {
        {"", L""},
        {"plain ASCII", L"plain ASCII"},
        {"\xC2\x80", std::wstring(1, wchar_t(0x80))},
        {"\xC3\xA9t\xC3\xA9", L"\u00e9t\u00e9"},
        {"\xDF\xBF", std::wstring(1, wchar_t(0x7FF))},
        {"\xE0\xA0\x80", std::wstring(1, wchar_t(0x800))},
        {"\xE2\x82\xAC", L"\u20ac"},
        {"\xED\x9F\xBF", std::wstring(1, wchar_t(0xD7FF))},
        {"\xEE\x80\x80", std::wstring(1, wchar_t(0xE000))},
        {"\xEF\xBF\xBF", std::wstring(1, wchar_t(0xFFFF))},
        // Characters above U+FFFF stay one unit each.
        {"\xF0\x90\x80\x80", std::wstring(1, wchar_t(0x10000))},
        {"a\xF0\x9F\x98\x80z", std::wstring{L'a', wchar_t(0x1F600), L'z'}},
        {"\xF4\x8F\xBF\xBF", std::wstring(1, wchar_t(0x10FFFF))},
        {std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Utf8ToWide(c.utf8), c.wide) << c.utf8;
        EXPECT_EQ(WideToUtf8(c.wide), c.utf8) << c.utf8;
    }
}

TEST(Utf8, InvalidUtf8BecomesEmpty) {
    const std::string cases[] = {
        "ok\x80",                    // stray continuation byte
        "\xC3",                      // truncated two-byte sequence
        "\xE2\x82",                  // truncated three-byte sequence
        "\xF0\x9F\x98",              // truncated four-byte sequence
        "\xC3(",                     // lead without continuation
        "\xC0\xAF",                  // overlong "/"
        "\xC1\xBF",                  // overlong
        "\xE0\x80\xAF",              // overlong three-byte
        "\xF0\x80\x80\xAF",          // overlong four-byte
        "\xED\xA0\x80",              // encoded high surrogate
        "\xED\xBF\xBF",              // encoded low surrogate
        "\xED\xA0\xBD\xED\xB8\x80",  // surrogate pair encoded as two sequences
        "\xF4\x90\x80\x80",          // above U+10FFFF
        "\xF5\x80\x80\x80",          // lead byte out of range
        "\xFF",
    };
    for (const std::string& text : cases)
        EXPECT_EQ(Utf8ToWide(text), L"") << testing::PrintToString(text);
}

TEST(Utf8, WideUnitsThatAreNotCodePoints) {
    struct Case {
        std::wstring wide;
        std::string utf8;
    };
    const Case cases[] = {
        // A UTF-16 pair carried in wide text is one character.
        {std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}, "\xF0\x9F\x98\x80"},
        // Lone or reversed surrogates and out-of-range values become U+FFFD.
        {std::wstring{L'a', wchar_t(0xD800), L'b'},
         "a\xEF\xBF\xBD"
         "b"},
        {std::wstring{wchar_t(0xDE00), wchar_t(0xD83D)}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {std::wstring{wchar_t(0x110000)}, "\xEF\xBF\xBD"},
        {std::wstring{wchar_t(-1)}, "\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WideToUtf8(c.wide), c.utf8);
        EXPECT_EQ(WideToUtf8(c.wide.c_str()), c.utf8);
    }
}

TEST(Utf8, PointerFormStopsAtNulAndAcceptsNull) {
    EXPECT_EQ(WideToUtf8(static_cast<const wchar_t*>(nullptr)), "");
    EXPECT_EQ(WideToUtf8(L"ab\0cd"), "ab");
}

}  // namespace
