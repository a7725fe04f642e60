// Who may connect to a loopback TCP listener of this process: only a peer whose socket belongs
// to this process's user, as PeerCredentials tells, is admitted; that is decided before a byte
// is read. A refusal is logged through the caller's function, at most once a minute per cause
// (per refused user; one key each for peers whose owner cannot be told and for peers gone
// before their check), with the count of the refusals held back since the last such line.
// The request and event servers and the sign-in's redirect listener admit through it, so that
// every door of the process keeps the same rule and the same lines.
//
// Threads: one thread uses an instance (the listener thread of its acceptor); it holds one
// PeerCredentials and its throttles, no lock. The log function is called on that thread.
#pragma once

#include "ipc/transport/LogThrottle.h"
#include "ipc/transport/PeerCredentials.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class PeerAdmission {
public:
    // Gets a level of shared/qvlog/ILogger.h (kLevelWarn, ...) and one line.
    using LogFunction = std::function<void(int level, const std::string& text)>;

    explicit PeerAdmission(uid_t ownUid);

    // Where owners are looked up from now on (tests).
    void SetSources(const PeerCredentials::Sources& sources);
    uid_t OwnUid() const { return ownUid; }

    // True when the peer of the accepted connection `fd` belongs to the own user. Otherwise
    // false, after logging the refusal through `log` when its throttle lets the line through.
    // `peer` gets the peer's address ("127.0.0.1:54321") for the caller's own lines.
    bool Admit(int fd, const LogFunction& log, std::string& peer);

    // " (N more refused<from> since the last such line)", or "" when `heldBack` is 0: the
    // tail of a throttled refusal line, for callers' own refusals (a full server).
    static std::string HeldBackText(uint64_t heldBack, const std::string& from);

private:
    const uid_t ownUid;
    std::unique_ptr<PeerCredentials> credentials;
    LogThrottle otherUsers;  // key: the peer's uid
    LogThrottle unknownOwners;
    LogThrottle gonePeers;
};
