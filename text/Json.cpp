// ParseJson and WriteJson: the system's one JSON reader and writer setting. Each thread keeps
// one reader and one writer: building them (their settings are a Json::Value of defaults) cost
// as much as the parse of a small request. A reader or writer resets its state on every call.
#include "text/TextHelpers.h"

#include <json/reader.h>
#include <json/writer.h>

#include <exception>
#include <memory>
#include <sstream>

namespace Quorvane {
namespace Text {

namespace {

// Deeper than anything the system reads (requests, answers, files): input nested further is
// refused before it costs stack and memory.
constexpr int kMaxJsonNesting = 64;

Json::CharReader& ThreadReader() {
    thread_local const std::unique_ptr<Json::CharReader> reader = [] {
        Json::CharReaderBuilder builder;
        builder["collectComments"] = false;
        builder["stackLimit"] = kMaxJsonNesting;
        return std::unique_ptr<Json::CharReader>(builder.newCharReader());
    }();
    return *reader;
}

// JsonCpp's default writer settings, as Json::writeString(Json::StreamWriterBuilder(), ...).
Json::StreamWriter& ThreadWriter() {
    thread_local const std::unique_ptr<Json::StreamWriter> writer(
        Json::StreamWriterBuilder().newStreamWriter());
    return *writer;
}

}  // namespace

bool ParseJson(const std::string& text, Json::Value& value) {
    value = Json::Value();
    try {
        Json::Value parsed;
        std::string errors;
        const char* begin = text.data();
        if (!ThreadReader().parse(begin, begin + text.size(), &parsed, &errors))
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
    std::ostringstream out;
    ThreadWriter().write(value, &out);
    return out.str();
}

}  // namespace Text
}  // namespace Quorvane
