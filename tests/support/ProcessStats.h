// Resources of a running process read from /proc, for the stress tests and the load tool:
// open descriptors, threads, resident memory (now and at its peak), CPU time and context
// switches. Each call reads afresh; -1 when the process (or its /proc entry) is gone.
#pragma once

#include <sys/types.h>

namespace QvTest {

int OpenDescriptors(pid_t pid);
int ThreadCount(pid_t pid);
long ResidentKb(pid_t pid);
long PeakResidentKb(pid_t pid);   // the highest resident memory so far
long CpuTimeMs(pid_t pid);        // user plus system time
long ContextSwitches(pid_t pid);  // voluntary and involuntary, summed over its threads

}  // namespace QvTest
