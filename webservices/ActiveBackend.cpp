// The choice of the backend behind the web-services interface.
#include "webservices/ActiveBackend.h"

#include "webservices/sim/SimBackend.h"

#include <atomic>

namespace Quorvane {
namespace WebServices {

namespace {
std::atomic<IWebServicesBackend*> installed{nullptr};
}  // namespace

IWebServicesBackend& ActiveBackend() {
    IWebServicesBackend* backend = installed.load(std::memory_order_acquire);
    return backend != nullptr ? *backend : Sim::SimBackend::Instance();
}

void SetActiveBackend(IWebServicesBackend* backend) {
    installed.store(backend, std::memory_order_release);
}

}  // namespace WebServices
}  // namespace Quorvane
