// The requests a server answers, with the body fields each reads and the response fields it
// sets, for the tool's help text. Constant data; any thread.
#pragma once

#include <cstddef>
#include <string>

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

// The catalog's name closest to `name` when it is a likely misspelling of it (the same but for
// letter case, or at most two letters added, dropped, changed or swapped); else empty.
std::string NearestRequestName(const std::string& name);

}  // namespace Client
}  // namespace Quorvane
