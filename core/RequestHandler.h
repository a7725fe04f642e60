// The request server's view of the request protocol: every message the request server reads
// is handed to the RequestManager's dispatcher unchanged, and its answer handed back; a
// main-thread request whose product waits is answered later through the server's completion,
// so that no handler thread waits for the main thread.
// Called by the request server's handler threads, several at once; holds no state of its own
// besides the shared RequestManager, whose dispatcher is safe for concurrent calls.
#pragma once

#include "ipc/transport/IAsyncRequestHandler.h"

#include <memory>
#include <vector>

class RequestManager;

class RequestHandler : public Quorvane::Ipc::IAsyncRequestHandler {
public:
    // With `peerVouched`, the handler of the local socket: the kernel names the peer, so signed
    // requests need no signature there (one that carries a signature is still verified).
    explicit RequestHandler(std::shared_ptr<RequestManager> requestManager, bool peerVouched = false);
    ~RequestHandler() override;

    // RequestManager::DispatchRequest with the same arguments; its result unchanged.
    bool HandleRequest(const std::vector<char>& request, bool waitForResult,
                       std::vector<char>& response) override;
    // RequestManager::DispatchRequestAsync: true when answered now.
    bool HandleRequestAsync(const std::vector<char>& request, bool waitForResult, std::vector<char>& response,
                            Completion completion) override;

private:
    std::shared_ptr<RequestManager> requestManager;
    const bool peerVouched;
};
