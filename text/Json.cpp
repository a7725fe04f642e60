// ParseJson and WriteJson: the system's one JSON reader and writer setting.
#include "text/TextHelpers.h"

#include <json/reader.h>
#include <json/writer.h>

#include <exception>
#include <memory>

namespace Quorvane {
namespace Text {

namespace {

// Deeper than anything the system reads (requests, answers, files): input nested further is
// refused before it costs stack and memory.
constexpr int kMaxJsonNesting = 64;

}  // namespace

bool ParseJson(const std::string& text, Json::Value& value) {
    value = Json::Value();
    try {
        Json::CharReaderBuilder builder;
        builder["collectComments"] = false;
        builder["stackLimit"] = kMaxJsonNesting;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        Json::Value parsed;
        std::string errors;
        const char* begin = text.data();
        if (!reader->parse(begin, begin + text.size(), &parsed, &errors))
            return false;
        value.swap(parsed);
        return true;
    } catch (const std::exception&) {
        // JsonCpp throws for input nested deeper than its stack limit.
        value = Json::Value();
        return false;
    }
}

std::string WriteJson(const Json::Value& value) {
    return Json::writeString(Json::StreamWriterBuilder(), value);
}

}  // namespace Text
}  // namespace Quorvane
