// Fuzz target: the log text helpers with arbitrary text. MaskForLog must give either the mask
// alone or a JSON text in which no credential member keeps its value (and, masking all values,
// no string but the mask is left); TruncateForLog must keep at most 1015 bytes and only a
// prefix of the text; MaskUrlParameters must be idempotent and never lengthen a text without a
// mask in it; FormatDuration must take any 64-bit value.
#include "fuzz/FuzzSupport.h"
#include "shared/qvlog/LogText.h"
#include "text/TextHelpers.h"

#include <json/value.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using Quorvane::Log::kMaskText;

[[noreturn]] void Fail(const char* what, const std::string& text) {
    std::fprintf(stderr, "log text invariant broken: %s\n%s\n", what, text.c_str());
    std::abort();
}

bool IsCredentialName(const std::string& name) {
    return name == "Password" || name == "AccessToken" || name == "LoginCookie" || name == "LoginCookies";
}

// True when every credential member (or, with allValues, every string) holds the mask.
bool IsMasked(const Json::Value& value, bool allValues) {
    if (value.isObject()) {
        for (const std::string& name : value.getMemberNames()) {
            const Json::Value& member = value[name];
            if (!allValues && IsCredentialName(name)) {
                if (!member.isString() || member.asString() != kMaskText)
                    return false;
            } else if (!IsMasked(member, allValues)) {
                return false;
            }
        }
    } else if (value.isArray()) {
        for (const Json::Value& element : value)
            if (!IsMasked(element, allValues))
                return false;
    } else if (allValues && value.isString()) {
        return value.asString() == kMaskText;
    }
    return true;
}

void CheckMask(const std::string& text, bool allValues) {
    const std::string masked = Quorvane::Log::MaskForLog(text, allValues);
    if (masked == kMaskText)
        return;
    Json::Value value;
    if (!Quorvane::Text::ParseJson(masked, value))
        Fail("masked text is not JSON", masked);
    if (!IsMasked(value, allValues))
        Fail("a value survived the mask", masked);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QvFuzz::InitEnvironment();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    CheckMask(text, false);
    CheckMask(text, true);

    const std::string urlMasked = Quorvane::Log::MaskUrlParameters(text);
    if (Quorvane::Log::MaskUrlParameters(urlMasked) != urlMasked)
        Fail("URL masking is not idempotent", urlMasked);
    if (urlMasked.size() > text.size() && urlMasked.find(kMaskText) == std::string::npos)
        Fail("URL masking added text without a mask", urlMasked);

    const std::string truncated = Quorvane::Log::TruncateForLog(text);
    if (truncated.size() > 1015 || (text.size() <= 1015 && truncated != text) ||
        (text.size() > 1015 && truncated.compare(0, 1000, text, 0, 1000) != 0))
        Fail("truncation", truncated);

    if (size >= 8) {
        int64_t ms;
        std::memcpy(&ms, data, sizeof ms);
        const std::string duration = Quorvane::Log::FormatDuration(ms);
        if (duration.empty())
            Fail("empty duration", text);
    }
    return 0;
}
