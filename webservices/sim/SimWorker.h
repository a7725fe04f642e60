// The backends' notification thread (webservices/common/NotificationWorker.h) under the names
// the simulation uses.
#pragma once

#include "webservices/common/NotificationWorker.h"

namespace Quorvane {
namespace WebServices {
namespace Sim {

using Common::Callback;
using Common::CallbackFromName;
using Common::EventCallback;
using Common::Notification;
using SimWorker = Common::NotificationWorker;

}  // namespace Sim
}  // namespace WebServices
}  // namespace Quorvane
