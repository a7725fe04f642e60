// The library's logger and main-thread helpers (webservices/common/Log.h) under the names the
// simulation uses.
#pragma once

#include "webservices/common/Log.h"

namespace Quorvane {
namespace WebServices {
namespace Sim {

using Common::CheckMainThread;
using Common::IsMainThread;
using Common::Logger;
using Common::PostToMainThread;

}  // namespace Sim
}  // namespace WebServices
}  // namespace Quorvane
