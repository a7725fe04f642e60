/*
 * Prepares texts for log records: masks secrets, cuts long texts and renders durations. MaskForLog
 * parses a JSON text and walks the tree in place; objects and arrays recurse, while a string goes
 * to MaskString, which either walks it as nested JSON or hands it to MaskUrlParameters. That
 * function also works alone on URL or form text. No state is kept between calls. Mask before
 * cutting, since a cut JSON text generally no longer parses and would come back as the bare mask.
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
// Must equal the length of kTruncateMarker, as TruncateForLog computes its limit from it.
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
        "EncryptedText",
        "Signature",
        "signature",
        "SignedUrl",
        "Text",
    };
    // The match is exact and case-sensitive, so a name used in two spellings needs two entries.
    for (const char* n : kNames)
        if (name == n)
            return true;
    return false;
}

// URL and form parameters whose values are tokens, codes, verifiers, secrets or signatures.
constexpr const char* kSecretParameters[] = {
    "id_token_hint", "code", "access_token", "refresh_token", "code_verifier", "client_secret", "sig",
};

bool StartsParameter(const std::string& text, size_t at) {
    // A bare form body has no separator before its first parameter.
    if (at == 0)
        return true;
    const char before = text[at - 1];
    return before == '?' || before == '&' || before == '#' || before == ';';
}

bool EndsValue(char c) {
    switch (c) {
        case '&': case '#': case ';': case ' ': case '\t': case '\r': case '\n':
        case '"': case '\'': case '<': case '>':
            return true;
        default:
            return false;
    }
}

void MaskValue(Json::Value& value, bool allValues);

// A string member that holds a JSON object (a signed info text) is masked inside and written
// back compactly; any other string gets its URL parameters masked.
void MaskString(Json::Value& value) {
    const std::string text = value.asString();
    if (!text.empty() && text[0] == '{') {
        Json::Value inner;
        if (Text::ParseJson(text, inner) && inner.isObject()) {
            const Json::Value before = inner;
            MaskValue(inner, false);
            // Unchanged content keeps its original text, spacing and member order, instead of
            // being rewritten compactly.
            if (!(inner == before))
                value = Text::WriteJson(inner);
            return;
        }
    }
    const std::string masked = MaskUrlParameters(text);
    if (masked != text)
        value = masked;
}

void MaskValue(Json::Value& value, bool allValues) {
    if (value.isObject()) {
        for (const std::string& name : value.getMemberNames()) {
            Json::Value& member = value[name];
            // A credential member is replaced whole, even when it is an object, array or number.
            if (!allValues && IsCredentialName(name))
                member = kMaskText;
            else
                MaskValue(member, allValues);
        }
    } else if (value.isArray()) {
        for (Json::Value& element : value)
            MaskValue(element, allValues);
    } else if (value.isString()) {
        // With allValues only strings are masked; numbers, booleans and nulls stay readable.
        if (allValues)
            value = kMaskText;
        else
            MaskString(value);
    }
}

}  // namespace

std::string MaskUrlParameters(const std::string& text) {
    if (text.find('=') == std::string::npos)
        return text;
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        bool masked = false;
        if (StartsParameter(text, i)) {
            for (const char* name : kSecretParameters) {
                const size_t length = std::char_traits<char>::length(name);
                // The '=' must follow the name directly: at "code_verifier=x" the entry "code"
                // matches the letters but fails on '_', and the later entry "code_verifier" takes
                // it.
                if (text.compare(i, length, name) != 0 || i + length >= text.size() || text[i + length] != '=')
                    continue;
                size_t end = i + length + 1;
                while (end < text.size() && !EndsValue(text[end]))
                    ++end;
                out.append(text, i, length + 1);
                // An empty value stays empty, so the log still shows that nothing was sent.
                if (end > i + length + 1)
                    out += kMaskText;
                // Resumes at the terminator, which is copied as ordinary text; in
                // "?code=ab&sig=cd" the '&' then lets "sig" start a parameter.
                i = end;
                masked = true;
                break;
            }
        }
        if (!masked)
            out += text[i++];
    }
    return out;
}

std::string MaskForLog(const std::string& text, bool allValues) {
    Json::Value value;
    // Without a parsed tree, secrets cannot be located, so the whole text is withheld.
    if (!Text::ParseJson(text, value))
        return kMaskText;
    MaskValue(value, allValues);
    return Text::WriteJson(value);
}

std::string TruncateForLog(const std::string& text) {
    // Cutting pays off only above 1015 bytes: 1015 stay whole, 1016 become 1000 plus the 15-byte
    // marker.
    if (text.size() <= kTruncateKeep + kTruncateMarkerLength)
        return text;
    return text.substr(0, kTruncateKeep) + kTruncateMarker;
}

std::string FormatDuration(int64_t ms) {
    if (ms > -1000 && ms < 1000)
        return std::to_string(ms) + "ms";
    // Unsigned, so that the most negative value has a magnitude too.
    const uint64_t a = ms < 0 ? 0 - static_cast<uint64_t>(ms) : static_cast<uint64_t>(ms);
    const uint64_t days = a / 86400000;
    const uint64_t hours = a / 3600000 % 24;
    const uint64_t minutes = a / 60000 % 60;
    const uint64_t seconds = a / 1000 % 60;
    const uint64_t fraction = a % 1000;

    // Zero parts are left out and each part brings a leading colon: 90061001 gives
    // ":1d:1h:1m:1.001s", and 60500 gives ":1m:0.5s".
    std::string text;
    if (days != 0)
        text += ":" + std::to_string(days) + "d";
    if (hours != 0)
        text += ":" + std::to_string(hours) + "h";
    if (minutes != 0)
        text += ":" + std::to_string(minutes) + "m";
    if (fraction != 0) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%-.*G", 16,
                      static_cast<double>(seconds) + static_cast<double>(fraction) / 1000.0);
        text += ":" + std::string(buffer) + "s";
    } else if (seconds != 0) {
        text += ":" + std::to_string(seconds) + "s";
    }
    // Drops the first colon; at least one part exists, because magnitudes below 1000 returned
    // early.
    text.erase(0, 1);
    return ms < 0 ? "-" + text : text;
}

}  // namespace Log
}  // namespace Quorvane
