// Process limits the host program sets for itself at start. Main thread, before any other thread.
#pragma once

#include <string>

// Raises the soft limit of open descriptors to the hard limit, so that the connection caps of
// the servers, not the default soft limit of 1024, decide how many products are served. False
// (with the reason) when the limit cannot be read or raised; the host goes on with what it has.
bool RaiseDescriptorLimit(std::string& error);
