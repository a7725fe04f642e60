// Finds a live server of this host's names in the per-user server registry, so that a second
// qvsso-server started beside a running one refuses to start instead of registering a second
// record of each name. A record counts when its process runs (and is not this one); two hosts
// that start at the same moment may both find none.
// Thread-safety: reentrant; reads the registry afresh on every call.
#pragma once

#include <string>

// True when a live process other than this one holds a record named `serverName` or
// `eventServerName` (without regard to case); `description` then says which (the request
// server's record when there is one), for a person:
// "QvSSOServer (process 1234, /usr/bin/qvsso-server, port 40000)". An unreadable registry
// counts as none.
bool FindRunningServer(const std::string& serverName, const std::string& eventServerName, std::string& description);
