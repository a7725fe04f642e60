// The JSON reader and writer setting: signatures are computed over WriteJson's bytes, so the
// layout is pinned here byte for byte.
#include "text/TextHelpers.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Quorvane::Text::ParseJson;
using Quorvane::Text::WriteJson;

// Exact-string checks pin how values are written, and parse checks pin which texts are accepted
// and what a refused one leaves behind. Accepted inputs are mostly checked by writing the parsed
// value back, so a change to the written layout fails parse tests too. Parsed links the two
// halves: a refused text is recorded as a failure without stopping the test, and the value is
// still returned.
Json::Value Parsed(const std::string& text) {
    Json::Value value;
    EXPECT_TRUE(ParseJson(text, value)) << text;
    return value;
}

TEST(WriteJson, NestedObjectsExactBytes) {
    Json::Value inner(Json::objectValue);
    // Members are added out of order, y before x and b before a, so the expected text shows that
    // insertion order is not kept.
    inner["y"] = 2;
    inner["x"] = "text";
    Json::Value value(Json::objectValue);
    value["b"] = inner;
    // The member starts as null, and the first append turns it into an array.
    value["a"].append(1);
    value["a"].append(true);
    value["a"].append(Json::Value(Json::objectValue));
    value["c"] = Json::Value(Json::arrayValue);
    value["d"] = Json::Value(Json::objectValue);
    value["e"] = Json::Value();

    // A filled container starts on the line after its name, which leaves a space after the colon;
    // empty ones stay on the name's line.
    const std::string expected =
        "{\n"
        "\t\"a\" : \n"
        "\t[\n"
        "\t\t1,\n"
        "\t\ttrue,\n"
        "\t\t{}\n"
        "\t],\n"
        "\t\"b\" : \n"
        "\t{\n"
        "\t\t\"x\" : \"text\",\n"
        "\t\t\"y\" : 2\n"
        "\t},\n"
        "\t\"c\" : [],\n"
        "\t\"d\" : {},\n"
        "\t\"e\" : null\n"
        "}";
    EXPECT_EQ(WriteJson(value), expected);
}

TEST(WriteJson, ScalarsAndEmptyContainers) {
    struct Case {
        Json::Value value;
        std::string expected;
    };
    // 0.1 takes 17 significant digits, enough to read back the same double.
    const Case cases[] = {
        {Json::Value(Json::objectValue), "{}"},
        {Json::Value(Json::arrayValue), "[]"},
        {Json::Value(), "null"},
        {Json::Value(-7), "-7"},
        {Json::Value(0.1), "0.10000000000000001"},
        {Json::Value(false), "false"},
        {Json::Value("a\"b\\c\n\t"), "\"a\\\"b\\\\c\\n\\t\""},
        // Non-ASCII text is written as \u escapes, characters above U+FFFF as a surrogate pair.
        {Json::Value("\xC3\xA9"), "\"\\u00e9\""},
        {Json::Value("\xF0\x9F\x98\x80"), "\"\\ud83d\\ude00\""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(WriteJson(c.value), c.expected);
}

TEST(WriteJson, MembersInByteOrderOfNames) {
    // The bytes rank B (0x42), _ (0x5F), a (0x61), b (0x62), and a name precedes longer names it
    // begins.
    const Json::Value value = Parsed(R"({"b":1,"B":2,"a":3,"_":4,"aa":5})");
    EXPECT_EQ(WriteJson(value), "{\n\t\"B\" : 2,\n\t\"_\" : 4,\n\t\"a\" : 3,\n\t\"aa\" : 5,\n\t\"b\" : 1\n}");
}

TEST(WriteJson, LayoutOfInputDoesNotMatter) {
    const Json::Value compact = Parsed(R"({"MessageId":"Login","Body":{"UserName":"u","Password":"p"}})");
    const Json::Value spaced = Parsed(
        "{ \"Body\" : { \"Password\" : \"p\" , \"UserName\" : \"u\" } ,\n \"MessageId\" : \"Login\" }");
    EXPECT_EQ(WriteJson(compact), WriteJson(spaced));
    // Writing, parsing and writing again must reproduce the same bytes.
    EXPECT_EQ(WriteJson(Parsed(WriteJson(compact))), WriteJson(compact));
}

TEST(ParseJson, AcceptedInputs) {
    struct Case {
        std::string text;
        std::string written;
    };
    // For a repeated name the last value wins, and trailing commas add no null element.
    const Case cases[] = {
        {"// leading comment\n{\"a\" : /* inline */ 1}", "{\n\t\"a\" : 1\n}"},
        {"{\"a\":1} trailing text is ignored", "{\n\t\"a\" : 1\n}"},
        {"{\"a\":1,\"a\":2}", "{\n\t\"a\" : 2\n}"},
        {"{\"a\":[1,],}", "{\n\t\"a\" : \n\t[\n\t\t1\n\t]\n}"},
        {"\"just a string\"", "\"just a string\""},
        {"[1,2]", "[\n\t1,\n\t2\n]"},
        {"42", "42"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(WriteJson(Parsed(c.text)), c.written) << c.text;
}

TEST(ParseJson, NestingIsLimitedFarAboveWhatTheSystemReads) {
    // Depths 60 and 100 only bracket the limit; its exact value is not pinned.
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    Json::Value value;
    EXPECT_TRUE(ParseJson(nested(60), value));
    EXPECT_FALSE(ParseJson(nested(100), value));
    // The thread's reader is used again after a parse it gave up half way.
    EXPECT_TRUE(ParseJson(nested(60), value));
    EXPECT_TRUE(ParseJson(R"({"a":[1,{"b":2}]})", value));
    EXPECT_EQ(value["a"][1]["b"].asInt(), 2);
}

TEST(ParseJson, RejectedInputsLeaveNull) {
    // Unbounded recursion over 100000 levels could exhaust the stack, so this must fail by
    // returning false.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string cases[] = {"", "{", "{\"a\":}", "{'a':1}", "nope", deep};
    for (const std::string& text : cases) {
        // Starting from a non-null value proves that the failed parse itself reset it.
        Json::Value value = "previous";
        EXPECT_FALSE(ParseJson(text, value)) << text.substr(0, 20);
        EXPECT_TRUE(value.isNull()) << text.substr(0, 20);
    }
}

}  // namespace
