// Finding servers in the per-user server registry, read under the registry's inter-process
// lock with the registry library's reader. Any thread; every call reads the registry afresh.
#pragma once

#include "client/QvSSOClient.h"

#include <string>
#include <vector>

namespace Quorvane {
namespace Client {

// Every record, each marked alive or not. An absent registry gives an empty list and true.
bool ListServerRecords(std::vector<ServerRecord>* records, std::string* error);

// The live record named `serverName` (without regard to case) with a usable port; the most
// recently refreshed one when several processes run a server of that name. False with a
// reason (naming the server) when there is none.
bool FindLiveServer(const std::string& serverName, ServerRecord* record, std::string* error);

}  // namespace Client
}  // namespace Quorvane
