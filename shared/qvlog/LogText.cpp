/*
 * Prepares texts for the log: it hides credentials in JSON, shortens long texts and writes
 * durations compactly. Masking parses the text into a tree, replaces values in place while walking
 * down, and writes the tree back. The three operations are independent of each other and share no
 * state.
 */
#include "shared/qvlog/LogText.h"

#include "text/TextHelpers.h"

#include <json/value.h>

#include <cstdio>

namespace Quorvane {
namespace Log {
namespace {

constexpr size_t kTruncateKeep = 1000;
constexpr const char* kTruncateMarker = "... <truncated>";
// Must equal the length of kTruncateMarker, since the size test in TruncateForLog relies on it.
constexpr size_t kTruncateMarkerLength = 15;

// Members whose values are credentials wherever they occur: passwords, access and OAuth2 tokens,
// cookie values, consumer secrets (plain and encrypted), request signatures and signed URLs
// (each carries a token or grants a sign-in), and the clear text handed to "Encrypt".
bool IsCredentialName(const std::string& name) {
    static const char* const kNames[] = {
        "Password",
        "AccessToken",
        "LoginCookie",
        "LoginCookies",
        "OAuth2AccessToken",
        "OAuth2Token",
        "EncryptedConsumerSecret",
        "encryptedConsumerSecret",
        "encryptedOAuth2ConsumerSecret",
        "Signature",
        "SignedUrl",
        "Text",
    };
    // Names are compared exactly, which is why both spellings of the encrypted consumer secret are
    // listed.
    for (const char* n : kNames)
        if (name == n)
            return true;
    return false;
}

// Recurses through objects and arrays and changes the tree it is given. A credential member is
// replaced whole, so an object or array below it is not visited.
void MaskValue(Json::Value& value, bool allValues) {
    if (value.isObject()) {
        // getMemberNames returns a separate list, so replacing members does not disturb the loop.
        for (const std::string& name : value.getMemberNames()) {
            Json::Value& member = value[name];
            if (!allValues && IsCredentialName(name))
                member = kMaskText;
            else
                MaskValue(member, allValues);
        }
    } else if (value.isArray()) {
        for (Json::Value& element : value)
            MaskValue(element, allValues);
    } else if (allValues && value.isString()) {
        // Only strings are replaced here; numbers, booleans and nulls keep their values even with
        // allValues.
        value = kMaskText;
    }
}

}  // namespace

std::string MaskForLog(const std::string& text, bool allValues) {
    Json::Value value;
    // A text that cannot be parsed cannot be searched for credentials, so none of it is passed on.
    if (!Text::ParseJson(text, value))
        return kMaskText;
    MaskValue(value, allValues);
    return Text::WriteJson(value);
}

std::string TruncateForLog(const std::string& text) {
    // The marker's length is allowed for, so that cutting never lengthens a text: 1010 bytes stay
    // whole, whereas a cut would give 1015.
    if (text.size() <= kTruncateKeep + kTruncateMarkerLength)
        return text;
    return text.substr(0, kTruncateKeep) + kTruncateMarker;
}

std::string FormatDuration(int64_t ms) {
    if (ms > -1000 && ms < 1000)
        return std::to_string(ms) + "ms";
    // Unsigned, so that the most negative value has a magnitude too.
    const uint64_t a = ms < 0 ? 0 - static_cast<uint64_t>(ms) : static_cast<uint64_t>(ms);
    // Each unit is reduced by the next larger one, except days, which are unbounded: 90061001
    // gives 1 day, 1 hour, 1 minute, 1 second and 1 ms.
    const uint64_t days = a / 86400000;
    const uint64_t hours = a / 3600000 % 24;
    const uint64_t minutes = a / 60000 % 60;
    const uint64_t seconds = a / 1000 % 60;
    const uint64_t fraction = a % 1000;

    std::string text;
    if (days != 0)
        text += ":" + std::to_string(days) + "d";
    if (hours != 0)
        text += ":" + std::to_string(hours) + "h";
    if (minutes != 0)
        text += ":" + std::to_string(minutes) + "m";
    // A fraction forces the seconds piece even when the seconds are zero: 60500 gives "1m:0.5s".
    // The G format drops trailing zeros.
    if (fraction != 0) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%-.*G", 16,
                      static_cast<double>(seconds) + static_cast<double>(fraction) / 1000.0);
        text += ":" + std::string(buffer) + "s";
    } else if (seconds != 0) {
        text += ":" + std::to_string(seconds) + "s";
    }
    // Every piece starts with a colon, so the first one is removed. At least one piece exists,
    // because the magnitude is 1000 or more here.
    text.erase(0, 1);
    return ms < 0 ? "-" + text : text;
}

}  // namespace Log
}  // namespace Quorvane
