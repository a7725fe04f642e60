// The choice of the backend behind the web-services interface. Without a choice the
// simulation answers, as a freshly loaded library always has; a host that runs on a real
// identity backend installs it once, before anything calls the interface, and takes it out
// again only after everything that could call it has stopped (the server destroyed).
//
// Threads: ActiveBackend from any thread; SetActiveBackend from the host's main thread while no
// other thread calls the interface. The installed backend is not owned here.
#pragma once

#include "webservices/IWebServicesBackend.h"
#include "webservices/WebServicesExport.h"

namespace Quorvane {
namespace WebServices {

// The backend every interface call goes to; never null.
QV_WEBSERVICES_EXPORT IWebServicesBackend& ActiveBackend();
// Installs `backend`; null returns to the simulation.
QV_WEBSERVICES_EXPORT void SetActiveBackend(IWebServicesBackend* backend);

}  // namespace WebServices
}  // namespace Quorvane
