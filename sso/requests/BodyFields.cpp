/*
 * Reads typed values out of a JSON request body and keeps JsonCpp's exceptions from reaching the
 * caller. A typed read first refuses a body that is neither an object nor null, then converts what
 * Field finds. Both kinds of failure go to Fail, which in strict mode stores the first one and
 * clears ok. A caller can therefore read several fields in a row and test once, through Ok or
 * Rejected.
 */
#include "sso/requests/BodyFields.h"

#include "shared/qvlog/Logger.h"
#include "text/TextHelpers.h"

#include <json/value.h>

#include <QString>

namespace Quorvane {
namespace SSO {

namespace {

const Json::Value& NullValue() {
    // Static, so that Field can return a reference that outlives the call.
    static const Json::Value null;
    return null;
}

}  // namespace

BodyReader::BodyReader(const Json::Value& body, Mode mode) : body(body), mode(mode) {}

const Json::Value& BodyReader::Field(const char* name) const {
    if (!body.isObject()) {
        return NullValue();
    }
    const Json::Value* found = body.find(name, name + std::char_traits<char>::length(name));
    return found != nullptr ? *found : NullValue();
}

void BodyReader::Fail(const char* name, const char* expected) {
    // Later failures are dropped: if CacheType and Enable are both unreadable, the error names the
    // one read first.
    if (mode == Mode::kLenient || !ok) {
        return;
    }
    ok = false;
    if (!body.isObject()) {
        error = "Request body is not a JSON object";
    } else {
        error = std::string("Field ") + name + " cannot be read as " + expected;
    }
}

int BodyReader::Int(const char* name) {
    if (!body.isObject() && !body.isNull()) {
        Fail(name, "an integer");
        return 0;
    }
    try {
        // asInt turns null into 0, which is how a missing field gets its value. 3000000000 does
        // not fit and throws, though Int64 accepts it.
        return Field(name).asInt();
    } catch (const Json::Exception&) {
        Fail(name, "an integer");
        return 0;
    }
}

int64_t BodyReader::Int64(const char* name) {
    if (!body.isObject() && !body.isNull()) {
        Fail(name, "an integer");
        return 0;
    }
    try {
        return Field(name).asInt64();
    } catch (const Json::Exception&) {
        Fail(name, "an integer");
        return 0;
    }
}

bool BodyReader::Bool(const char* name) {
    if (!body.isObject() && !body.isNull()) {
        Fail(name, "a boolean");
        return false;
    }
    try {
        return Field(name).asBool();
    } catch (const Json::Exception&) {
        Fail(name, "a boolean");
        return false;
    }
}

std::string BodyReader::String(const char* name) {
    if (!body.isObject() && !body.isNull()) {
        Fail(name, "a text");
        return std::string();
    }
    try {
        return Field(name).asString();
    } catch (const Json::Exception&) {
        Fail(name, "a text");
        return std::string();
    }
}

std::wstring BodyReader::WideString(const char* name) {
    // Invalid UTF-8 becomes empty here without failing the reader.
    return Text::Utf8ToWide(String(name));
}

void LogRejected(const char* request, const std::string& reason) {
    const QString message =
        QString("Request %1 rejected: %2").arg(QString::fromLatin1(request), QString::fromStdString(reason));
    Log::MainLogger().LogError(message.toStdWString().c_str());
}

bool Rejected(const char* request, const BodyReader& reader) {
    if (reader.Ok()) {
        return false;
    }
    LogRejected(request, reader.Error());
    return true;
}

}  // namespace SSO
}  // namespace Quorvane
