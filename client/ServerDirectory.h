// Finding servers: their UNIX sockets (one named by the environment, or the server's own in the
// user's socket folder), and the per-user server registry, read under the registry's
// inter-process lock with the registry library's reader. A registry record is alive when its
// process runs as this process's own user: a process of another user (a pid re-taken after the
// server died) does not count as a running server. Any thread; every call looks afresh.
#pragma once

#include "client/QvSSOClient.h"

#include <string>
#include <vector>

namespace Quorvane {
namespace Client {

// One read of the registry.
struct RegistryListing {
    std::vector<ServerRecord> records;  // every record, each marked alive or not
    std::string path;                   // the registry file read
    int junkItems = 0;                  // items naming neither a server nor a process: not in `records`
    // Why part of the registry was left out (it is damaged); empty when it was read whole.
    std::string damage;
};

// Reads the registry. An absent registry gives no records and true; false with a reason that
// names the registry file when it cannot be read.
bool ReadServerRegistry(RegistryListing* listing, std::string* error);

// Every record, each marked alive or not. An absent registry gives an empty list and true.
bool ListServerRecords(std::vector<ServerRecord>* records, std::string* error);

// The live record named `serverName` (without regard to case) with a usable port; the most
// recently refreshed one when several processes run a server of that name. False with a
// reason (naming the server and the registry file) when there is none.
bool FindLiveServer(const std::string& serverName, ServerRecord* record, std::string* error);

// A UNIX socket to try for `serverName` (the event server when `eventServer`), in this order:
// $QVSSO_SOCKET (request server) or $QVSSO_EVENT_SOCKET (event server) naming a socket; the
// server's socket in the folder $QVSSO_SOCKET names; the server's own socket in the user's
// socket folder, when it is there. `named` tells the first two (a socket the user chose, which
// is used or reported, never passed over) from the last (passed over for the registry when it
// does not answer). False when there is none to try.
bool FindLocalSocket(const std::string& serverName, bool eventServer, std::string* path, bool* named);

}  // namespace Client
}  // namespace Quorvane
