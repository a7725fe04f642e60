#include "core/RequestHandler.h"

#include "sso/RequestManager.h"

#include <utility>

RequestHandler::RequestHandler(std::shared_ptr<RequestManager> requestManager, bool peerVouched)
    : requestManager(std::move(requestManager)), peerVouched(peerVouched) {}

RequestHandler::~RequestHandler() = default;

bool RequestHandler::HandleRequest(const std::vector<char>& request, bool waitForResult,
                                   std::vector<char>& response) {
    return requestManager->DispatchRequest(request, waitForResult, response, peerVouched);
}

bool RequestHandler::HandleRequestAsync(const std::vector<char>& request, bool waitForResult,
                                        std::vector<char>& response, Completion completion) {
    return requestManager->DispatchRequestAsync(request, waitForResult, response, std::move(completion),
                                                peerVouched);
}
