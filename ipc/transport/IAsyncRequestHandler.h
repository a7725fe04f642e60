// The asynchronous path beside IRequestHandler: a request handler that may answer a message
// later, from another thread, without keeping the request server's handler thread while it
// waits. The request server uses it, when its handler offers it, for every message that waits
// for a result; everything else still goes through HandleRequest.
//
// Threads: HandleRequestAsync is called on the server's handler threads, several at once (for
// different connections). A Completion may be called from any thread, exactly once; calling it
// after the connection has gone, or the server has stopped, does nothing.
#pragma once

#include "ipc/transport/IRequestHandler.h"

#include <functional>
#include <vector>

namespace Quorvane {
namespace Ipc {

class IAsyncRequestHandler : public IRequestHandler {
public:
    // Delivers the answer payload of a request that was not answered at once.
    using Completion = std::function<void(std::vector<char> response)>;

    // Either answers now (fills `response` and returns true) or keeps `completion` and returns
    // false, promising to call it exactly once, within a limit of its own. Until it is called
    // the connection reads nothing more. The transport writes the answer only when
    // `waitForResult` is set.
    virtual bool HandleRequestAsync(const std::vector<char>& request, bool waitForResult,
                                    std::vector<char>& response, Completion completion) = 0;
};

}  // namespace Ipc
}  // namespace Quorvane
