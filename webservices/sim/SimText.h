// The text helpers of the backends (webservices/common/Text.h) under the names the simulation
// uses.
#pragma once

#include "webservices/common/Text.h"

namespace Quorvane {
namespace WebServices {
namespace Sim {

using Common::CopyToBuffer;
using Common::DuplicateBytes;
using Common::DuplicateWide;
using Common::EqualsIgnoreCase;
using Common::Q;
using Common::Utf8;
using Common::Wide;
using Common::WideFromUtf8;

}  // namespace Sim
}  // namespace WebServices
}  // namespace Quorvane
