// What every backend does the same way with token specs and token dates.
#include "webservices/common/TokenSpecs.h"

namespace Quorvane {
namespace WebServices {
namespace Common {

OAuth2TokenSpec EffectiveTokenSpec(const OAuth2TokenSpec* spec, const OAuth2TokenSpec* clientDefault,
                                   const WebServicesConfiguration& configuration) {
    if (spec != nullptr)
        return *spec;
    if (clientDefault != nullptr)
        return *clientDefault;
    OAuth2TokenSpec fallback;
    fallback.SetName(L"default");
    // Zeroed, so that SetScope reads an empty scope if the getter writes nothing.
    wchar_t scope[1024] = {};
    configuration.GetOAuth2AccessTokenScope(scope, 1024);
    fallback.SetScope(scope);
    return fallback;
}

std::wstring TokenSpecKey(const OAuth2TokenSpec& spec) {
    return std::wstring(spec.GetName()) + L'\n' + std::to_wstring(spec.GetType()) + L'\n' + spec.GetScope() +
           L'\n' + spec.GetAudience() + L'\n' + spec.GetResource();
}

uint32_t DateSeconds(int64_t seconds) {
    if (seconds <= 0)
        return 0;
    // Clamped because a plain cast would wrap: 4294967296 would become 0, which means no date.
    return seconds > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<uint32_t>(seconds);
}

// An empty step list passes, as do zero periods and intervals; GrantManager::RetryDelayMs reads an
// empty list as no retry.
bool IsValidRetrySchedule(const StdUtil::RetrySchedule& schedule) {
    if (schedule.maxRetryPeriod < 0)
        return false;
    for (const auto& step : schedule.steps) {
        if (step.maxPeriod < 0 || step.interval < 0)
            return false;
    }
    return true;
}

}  // namespace Common
}  // namespace WebServices
}  // namespace Quorvane
