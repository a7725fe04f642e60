// Reading the fields of a request body by the rules every executor shares: a missing or null
// field reads as 0, false or ""; numbers, booleans and texts convert as JsonCpp's asInt,
// asInt64, asBool and asString do. A conversion JsonCpp refuses (an object where a number is
// read, a string where a boolean is read, a number out of range) never throws out of here: in
// strict mode it marks the reader failed, so the executor answers Result false; in lenient mode
// the field reads as missing. A body that is neither an object nor null has no fields; in strict
// mode reading from it fails. A reader is used by one thread; it only reads the body. Also the
// error line of a request refused for a body it could not read.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>

namespace Quorvane {
namespace SSO {

class BodyReader {
public:
    enum class Mode { kStrict, kLenient };

    explicit BodyReader(const Json::Value& body, Mode mode = Mode::kStrict);

    int Int(const char* name);
    int64_t Int64(const char* name);
    bool Bool(const char* name);
    std::string String(const char* name);
    // String() converted to wide text; text that is not valid UTF-8 becomes empty.
    std::wstring WideString(const char* name);

    // The field itself, or a null value when it is absent or the body is not an object.
    const Json::Value& Field(const char* name) const;

    // False once a strict read failed; Error() then names the first failure.
    bool Ok() const { return ok; }
    const std::string& Error() const { return error; }

private:
    void Fail(const char* name, const char* expected);

    const Json::Value& body;
    Mode mode;
    bool ok = true;
    std::string error;
};

// Logs "Request <request> rejected: <reason>" as an error.
void LogRejected(const char* request, const std::string& reason);
// True, with the failure logged, once a strict read from `reader` failed: the executor then
// answers false before the library is asked.
bool Rejected(const char* request, const BodyReader& reader);

}  // namespace SSO
}  // namespace Quorvane
