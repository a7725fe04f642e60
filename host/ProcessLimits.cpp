/*
 * Reads the process's descriptor limits and lifts the soft one as far as the hard one allows.
 */
#include "host/ProcessLimits.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

bool RaiseDescriptorLimit(std::string& error) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        error = std::string("cannot read the descriptor limit: ") + std::strerror(errno);
        return false;
    }
    if (limit.rlim_cur == limit.rlim_max)
        return true;
    // Going up to the hard limit needs no privilege: soft 1024 with hard 4096 becomes 4096 for
    // both.
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        error = std::string("cannot raise the descriptor limit: ") + std::strerror(errno);
        return false;
    }
    return true;
}
