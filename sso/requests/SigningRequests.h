// Signing, encryption and proxy-credential requests: the codec that turns the "Params" field of
// a "SignRequest" body into the library's name/value records. The executors themselves are
// listed by SigningRequests() (RequestTable.h). A RequestParamList is used by one thread.
#pragma once

#include "webservices/WebServicesTypes.h"

#include <json/value.h>

#include <memory>
#include <vector>

namespace Quorvane {
namespace SSO {

// The records of a request to sign together with the bytes they point to. The bytes are those
// of the UTF-8 texts as received, each in a buffer of exactly its length (not zero-terminated);
// they live, at fixed addresses, as long as the list.
class RequestParamList {
public:
    RequestParamList() = default;
    RequestParamList(const RequestParamList&) = delete;
    RequestParamList& operator=(const RequestParamList&) = delete;

    // Null when there are no records.
    const WebServices::RequestParam* Records() const { return records.empty() ? nullptr : records.data(); }
    int Count() const { return static_cast<int>(records.size()); }

    void Clear();
    // False (and nothing added) when a text is longer than a record's length can say.
    bool Add(const std::string& name, const std::string& value);

private:
    std::vector<WebServices::RequestParam> records;
    std::vector<std::unique_ptr<char[]>> buffers;
};

// Builds the records from `value`, the "Params" field: one per element of the array, in index
// order, from the element's "Name" and "Value" read as text (missing or null: empty; a number
// or boolean: its text). Anything but an array gives no records. False, with `params` left
// empty, when an element is neither an object nor null or its "Name" or "Value" is not
// readable as text.
bool JsonToRequestParams(const Json::Value& value, RequestParamList& params);

}  // namespace SSO
}  // namespace Quorvane
