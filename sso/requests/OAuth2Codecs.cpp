/*
 * Turns token specs and retry schedules between JsonCpp values and the library's types, and
 * encrypts token texts. A spec crosses from JsonCpp to Qt as JSON text, because the library's
 * reader takes a QJsonObject; the body reader builds on that conversion and logs a rejected spec.
 * Schedules are read and written member by member, and the first fault found is carried along in
 * one string. Nothing is shared between calls, so each result depends on the arguments and the
 * library alone.
 */
#include "sso/requests/OAuth2Codecs.h"

#include "shared/qvlog/ILogger.h"
#include "shared/qvlog/LogText.h"
#include "shared/qvlog/Logger.h"
#include "text/TextHelpers.h"
#include "webservices/WebServicesPrivate.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace Quorvane {
namespace SSO {

namespace {

constexpr int kShortTokenType = 1;
constexpr size_t kAesBlockSize = 16;

// The type test comes first because JsonCpp's find throws on a value that is neither an object nor
// null. The pointer leads into `object` and lives no longer than it.
const Json::Value* FindMember(const Json::Value& object, const char* name) {
    if (!object.isObject()) {
        return nullptr;
    }
    return object.find(name, name + std::char_traits<char>::length(name));
}

// A 64-bit number member; missing or null reads as 0, an unreadable one as 0 with `*fault` set
// (when it holds no earlier fault).
int64_t ReadInt64(const Json::Value& object, const char* name, std::string* fault) {
    const Json::Value* member = FindMember(object, name);
    if (member == nullptr || member->isNull()) {
        return 0;
    }
    // asInt64 throws for a text, an array, an object or a number out of range. Booleans and
    // fractions convert without a fault: true reads as 1, 2.7 as 2.
    try {
        return member->asInt64();
    } catch (const std::exception&) {
        if (fault->empty()) {
            *fault = "RetrySchedule holds a number that cannot be read";
        }
        return 0;
    }
}

}  // namespace

std::shared_ptr<WebServices::OAuth2TokenSpec> ConvertOAuth2TokenSpec(const Json::Value& value,
                                                                     std::string* jsonText) {
    const std::string text = Text::WriteJson(value);
    // Filled before the library reads the spec, so the caller has the text even when the result is
    // empty; ReadOAuth2TokenSpec logs it in that case.
    if (jsonText != nullptr) {
        *jsonText = text;
    }
    const QJsonObject object =
        QJsonDocument::fromJson(QByteArray(text.data(), static_cast<int>(text.size()))).object();
    auto spec = std::make_shared<WebServices::OAuth2TokenSpec>();
    if (!WebServices::WebServicesPrivate::JsonToOAuth2TokenSpec(object, *spec)) {
        return nullptr;
    }
    return spec;
}

std::shared_ptr<WebServices::OAuth2TokenSpec> ReadOAuth2TokenSpec(const Json::Value& body) {
    const Json::Value* value = FindMember(body, "OAuth2TokenSpec");
    if (value == nullptr || value->isNull()) {
        return nullptr;
    }
    std::string text;
    std::shared_ptr<WebServices::OAuth2TokenSpec> spec = ConvertOAuth2TokenSpec(*value, &text);
    if (!spec) {
        Log::Logger& logger = Log::MainLogger();
        // Tested first so that the masked message is built only when it will be logged.
        if (logger.IsEnabled(Log::kLevelError)) {
            const QString message = QString("Failed to read json into OAuth2TokenSpec object: %1")
                                        .arg(QString::fromStdString(Log::MaskForLog(text, false)));
            logger.LogError(message.toStdWString().c_str());
        }
    }
    return spec;
}

Json::Value RetryScheduleToJson(const StdUtil::RetrySchedule& schedule) {
    Json::Value json(Json::objectValue);
    json["maxRetryPeriod"] = Json::Int64(schedule.maxRetryPeriod);
    Json::Value steps;  // stays null without steps
    for (const StdUtil::RetryStep& step : schedule.steps) {
        Json::Value item(Json::objectValue);
        item["maxPeriod"] = Json::Int64(step.maxPeriod);
        item["interval"] = Json::Int64(step.interval);
        // The first append turns the null value into an array.
        steps.append(item);
    }
    json["RetrySteps"] = steps;
    return json;
}

StdUtil::RetrySchedule JsonToRetrySchedule(const Json::Value& value, std::string* fault) {
    std::string found;
    // This fault is recorded first and therefore stays: on a value that is not an object
    // FindMember finds nothing, so the reads below give zeros and no further fault.
    if (!value.isNull() && !value.isObject()) {
        found = "RetrySchedule is not an object";
    }
    StdUtil::RetrySchedule schedule;
    schedule.maxRetryPeriod = ReadInt64(value, "maxRetryPeriod", &found);
    const Json::Value* steps = FindMember(value, "RetrySteps");
    if (steps != nullptr && steps->isArray()) {
        for (Json::ArrayIndex i = 0; i < steps->size(); ++i) {
            const Json::Value& item = (*steps)[i];
            // The step is still added, as zeros, so the schedule keeps one step for each array
            // element.
            if (!item.isObject() && found.empty()) {
                found = "RetrySchedule holds a step that is not an object";
            }
            StdUtil::RetryStep step;
            step.maxPeriod = ReadInt64(item, "maxPeriod", &found);
            step.interval = ReadInt64(item, "interval", &found);
            schedule.steps.push_back(step);
        }
    }
    if (fault != nullptr) {
        *fault = found;
    }
    return schedule;
}

bool EncryptOAuth2Token(WebServices::IRsaCryptor& cryptor, int specType, const std::string& plain,
                        std::string* encrypted) {
    // Cleared before anything can fail, so a false result leaves an empty text. `encrypted` must
    // not be the same string as `plain`.
    encrypted->clear();
    const auto* input = reinterpret_cast<const uint8_t*>(plain.data());
    size_t written = 0;
    bool ok = false;
    std::vector<uint8_t> out;
    if (specType == kShortTokenType) {
        // One RSA block, and one byte of room beyond it.
        out.assign(cryptor.GetKeySize() + 1, 0);
        ok = cryptor.Encrypt(input, plain.size(), out.data(), out.size(), &written);
    } else {
        // Twice the text, but never less than the padded cipher text: short tokens would
        // otherwise not fit.
        const size_t padded = (plain.size() / kAesBlockSize + 1) * kAesBlockSize;
        // For 5 bytes, twice the text is 10 but the padded size is 16, so 16 are reserved; for 100
        // bytes it is 200 against 112. An empty text still gets 16.
        out.assign(std::max(2 * plain.size(), padded), 0);
        ok = cryptor.EncryptAes(input, plain.size(), out.data(), out.size(), &written);
    }
    // A count beyond the buffer is treated as a failure, since the assign below would read past
    // its end.
    if (!ok || written > out.size()) {
        return false;
    }
    encrypted->assign(reinterpret_cast<const char*>(out.data()), written);
    return true;
}

}  // namespace SSO
}  // namespace Quorvane
