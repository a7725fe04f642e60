// Retry schedule of an OAuth2 token refresh: how long the library keeps retrying a failed
// refresh in total and, step by step, how often. A plain value exchanged by copy; the library
// passes the numbers through without interpreting their unit beyond "milliseconds".
#pragma once

#include <cstdint>
#include <vector>

namespace Quorvane {
namespace StdUtil {

struct RetryStep {
    int64_t maxPeriod = 0;  // this step applies until the retries have lasted this long
    int64_t interval = 0;   // wait between two retries during this step
};

struct RetrySchedule {
    int64_t maxRetryPeriod = 0;  // no retry after this long
    std::vector<RetryStep> steps;
};

inline bool operator==(const RetryStep& a, const RetryStep& b) {
    return a.maxPeriod == b.maxPeriod && a.interval == b.interval;
}
inline bool operator==(const RetrySchedule& a, const RetrySchedule& b) {
    return a.maxRetryPeriod == b.maxRetryPeriod && a.steps == b.steps;
}

}  // namespace StdUtil
}  // namespace Quorvane
