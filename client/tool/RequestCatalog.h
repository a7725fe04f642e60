// The requests a server answers, with the body fields each reads and the response fields it
// sets, for the tool's help text. Constant data; any thread.
#pragma once

#include <cstddef>

namespace Quorvane {
namespace Client {

struct RequestInfo {
    const char* name;
    const char* bodyFields;      // comma-separated, empty when the request reads none
    const char* responseFields;  // comma-separated, empty when the answer carries none
    bool mainThread;             // runs on the server's main thread (may show a dialog)
    bool isSigned;               // must carry a signature made with the deployment key
};

extern const RequestInfo kRequestCatalog[];
extern const size_t kRequestCatalogSize;

// The entry of `name` (exact, case-sensitive), or null.
const RequestInfo* FindRequestInfo(const char* name);

}  // namespace Client
}  // namespace Quorvane
