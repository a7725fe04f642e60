// The D-Bus service's pure parts: the bus name of a server name and the token spec of a
// caller's options.
#include "host/dbus/DBusService.h"
#include "sso/TokenSpecOptions.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Quorvane::SSO::TokenSpecOptions;

TEST(DBusBusName, ServerNamesMapToValidBusNames) {
    const struct {
        std::string serverName;
        std::string busName;
    } cases[] = {
        {"QvSSOServer", "com.quorvane.QvSSO1"},
        {"Work", "com.quorvane.QvSSO1.Work"},
        {"work-2.beta", "com.quorvane.QvSSO1.work_2_beta"},
        {"2nd", "com.quorvane.QvSSO1._2nd"},
        {"caf\xc3\xa9", "com.quorvane.QvSSO1.caf_"},
        {"qvssoserver", "com.quorvane.QvSSO1.qvssoserver"},  // names differ in case on the bus
    };
    for (const auto& c : cases)
        EXPECT_EQ(DBusService::BusName(c.serverName, "QvSSOServer").toStdString(), c.busName) << c.serverName;
    EXPECT_EQ(DBusService::BusName(std::string(300, 'a'), "QvSSOServer").size(), 255);
}

TEST(DBusTokenSpec, OptionsBecomeOneTokenSpecEach) {
    EXPECT_TRUE(Quorvane::SSO::TokenSpecJson(TokenSpecOptions()).isNull());

    TokenSpecOptions options;
    options.scopes = {"files.read", "files.write"};
    options.audience = "https://api.example.com";
    const Json::Value spec = Quorvane::SSO::TokenSpecJson(options);
    EXPECT_EQ(spec["scope"].asString(), "files.read files.write");
    EXPECT_EQ(spec["audience"].asString(), "https://api.example.com");
    EXPECT_EQ(spec["type"].asInt(), 0);
    EXPECT_FALSE(spec["name"].asString().empty());
    EXPECT_EQ(Quorvane::SSO::TokenSpecJson(options), spec);

    // Other scopes, or the same scopes for another audience, are another token.
    TokenSpecOptions other = options;
    other.audience = "https://other.example.com";
    EXPECT_NE(Quorvane::SSO::TokenSpecJson(other)["name"], spec["name"]);
    other = options;
    other.scopes = {"files.read"};
    EXPECT_NE(Quorvane::SSO::TokenSpecJson(other)["name"], spec["name"]);
    // A resource is carried, and is another token too; without one the member is absent.
    EXPECT_FALSE(spec.isMember("resource"));
    other = options;
    other.resource = "https://files.example.com";
    EXPECT_EQ(Quorvane::SSO::TokenSpecJson(other)["resource"].asString(), "https://files.example.com");
    EXPECT_NE(Quorvane::SSO::TokenSpecJson(other)["name"], spec["name"]);

    // A named token spec keeps its name, so that the identity provider's entry applies.
    options.specName = "reports";
    EXPECT_EQ(Quorvane::SSO::TokenSpecJson(options)["name"].asString(), "reports");
}

TEST(DBusTokenSpec, BadOptionsAreRefusedByName) {
    const struct {
        const char* what;
        TokenSpecOptions options;
        const char* errorStart;  // empty: accepted
    } cases[] = {
        {"default", {}, ""},
        {"scopes", {{"a", "b:c"}, "", "", "", 0}, ""},
        {"empty scope", {{"a", ""}, "", "", "", 0}, "scopes:"},
        {"scope with space", {{"a b"}, "", "", "", 0}, "scopes:"},
        {"scope with tab", {{"a\tb"}, "", "", "", 0}, "scopes:"},
        {"audience with newline", {{}, "x\ny", "", "", 0}, "audience:"},
        {"resource with newline", {{}, "", "https://a\n", "", 0}, "resource:"},
        {"name with control", {{}, "", "", "r\x01", 0}, "token-spec:"},
        {"negative minimum", {{}, "", "", "", -1}, "min-valid:"},
    };
    for (const auto& c : cases) {
        std::string error;
        const bool accepted = Quorvane::SSO::CheckTokenSpecOptions(c.options, error);
        EXPECT_EQ(accepted, std::string(c.errorStart).empty()) << c.what;
        if (!accepted) {
            EXPECT_EQ(error.rfind(c.errorStart, 0), 0u) << c.what << ": " << error;
        }
    }
}

}  // namespace
