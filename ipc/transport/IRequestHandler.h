// What the request server calls for every message that is not an event poll (except, when the
// handler also implements IAsyncRequestHandler, for messages that wait for a result, which go
// there). Implementations are called by several handler threads at once, for different
// connections, and must be safe for that; the transport holds none of its locks during the call.
#pragma once

#include <vector>

namespace Quorvane {
namespace Ipc {

class IRequestHandler {
public:
    virtual ~IRequestHandler() = default;
    // Fills `response` with the answer payload. `waitForResult` is the request's WaitForResult
    // bit: whether the product waits for the answer. The transport ignores the returned value and
    // writes `response` back only when the product waits.
    virtual bool HandleRequest(const std::vector<char>& request, bool waitForResult,
                               std::vector<char>& response) = 0;
};

}  // namespace Ipc
}  // namespace Quorvane
