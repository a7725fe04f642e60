// What every backend does the same way with token specs and token dates: the token spec a client's
// call means, the key a spec is kept under, the interface's 32-bit dates and the retry
// schedules it accepts. Pure functions, any thread.
#pragma once

#include "webservices/OAuth2TokenSpec.h"
#include "webservices/RetrySchedule.h"
#include "webservices/WebServicesConfiguration.h"

#include <cstdint>
#include <string>

namespace Quorvane {
namespace WebServices {
namespace Common {

// `spec` when given; else the client's default spec (null: none); else the token spec "default" with
// the OAuth2 access-token scope of the client's configuration.
OAuth2TokenSpec EffectiveTokenSpec(const OAuth2TokenSpec* spec, const OAuth2TokenSpec* clientDefault,
                                   const WebServicesConfiguration& configuration);
// Equal specs, equal keys.
std::wstring TokenSpecKey(const OAuth2TokenSpec& spec);
// Seconds since 1970 as the interface's unsigned 32-bit dates: 0 for none or before 1970,
// the largest value past it.
uint32_t DateSeconds(int64_t seconds);
// No negative period or interval.
bool IsValidRetrySchedule(const StdUtil::RetrySchedule& schedule);

}  // namespace Common
}  // namespace WebServices
}  // namespace Quorvane
