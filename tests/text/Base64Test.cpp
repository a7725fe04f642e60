/*
 * Checks the Base64 helpers in both directions: known pairs, round trips over many lengths, and
 * malformed input. Decoding has two modes, and the tests keep them apart: with an `ok` pointer the
 * text must be complete and exact, without one missing padding is forgiven.
 */
#include "text/TextHelpers.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Quorvane::Text::Base64Decode;
using Quorvane::Text::Base64Encode;

TEST(Base64, StandardVectorsWithPadding) {
    struct Case {
        std::string bytes;
        std::string encoded;
    };
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\0\0\0", 3), "AAAA"},
        {"\xFB\xFF\xBF", "+/+/"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Base64Encode(c.bytes), c.encoded);
        EXPECT_EQ(Base64Encode(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size()),
                  c.encoded);
        // Starts as the opposite of the expected result, so the decoder has to set it.
        bool ok = false;
        EXPECT_EQ(Base64Decode(c.encoded, &ok), c.bytes) << c.encoded;
        EXPECT_TRUE(ok) << c.encoded;
        EXPECT_EQ(Base64Decode(c.encoded), c.bytes) << c.encoded;
    }
}

TEST(Base64, RoundTripOfEveryLengthAndByte) {
    std::string bytes;
    // Checks lengths 0 to 299. As 151 is odd, i * 151 + 7 takes all 256 byte values within 256
    // steps.
    for (int i = 0; i < 300; ++i) {
        const std::string encoded = Base64Encode(bytes);
        // Each group of 3 bytes begun takes 4 characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
        ASSERT_EQ(encoded.size(), (bytes.size() + 2) / 3 * 4);
        ASSERT_EQ(encoded.find_first_of("\r\n"), std::string::npos);
        bool ok = false;
        ASSERT_EQ(Base64Decode(encoded, &ok), bytes) << i;
        ASSERT_TRUE(ok);
        bytes += static_cast<char>((i * 151 + 7) & 0xFF);
    }
}

TEST(Base64, StrictDecodingRejectsMalformedText) {
    // Covers missing, misplaced and surplus padding, whitespace, the URL-safe characters, an
    // embedded NUL (hence the explicit length) and two texts joined together.
    const std::string cases[] = {
        "Zm9v!A==", "Zm9",    "Zm8",   "Zm=v",     "Z===",
        "====",     "Zm9v\n", " Zm9v", "Zm9v-_==", std::string("Zm\0v", 4),
        "Zg==Zg==",
    };
    for (const std::string& text : cases) {
        bool ok = true;
        EXPECT_EQ(Base64Decode(text, &ok), "") << text;
        EXPECT_FALSE(ok) << text;
    }
}

TEST(Base64, LenientDecodingWithoutOk) {
    // Missing padding is completed; characters outside the alphabet still give nothing.
    EXPECT_EQ(Base64Decode("Zm8"), "fo");
    EXPECT_EQ(Base64Decode("Zg"), "f");
    // One character carries 6 bits, too few for a byte.
    EXPECT_EQ(Base64Decode("Z"), "");
    EXPECT_EQ(Base64Decode("Zm9v!A=="), "");
    EXPECT_EQ(Base64Decode("Zm9v\r\n"), "");
}

}  // namespace
