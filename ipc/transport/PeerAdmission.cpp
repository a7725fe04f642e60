/*
 * Turns the answer of an owner lookup into a yes or no for one accepted connection. Admit returns
 * true only when the lookup names an owner and that uid equals the own one; the other outcomes end
 * in false, whether or not a line is logged. Each cause of refusal has its own throttle, so many
 * refusals of one cause do not hold back the lines of another.
 */
#include "ipc/transport/PeerAdmission.h"

#include "shared/qvlog/ILogger.h"

#include <boost/format.hpp>

PeerAdmission::PeerAdmission(uid_t ownUid)
    : ownUid(ownUid), credentials(std::make_unique<PeerCredentials>()) {}

void PeerAdmission::SetSources(const PeerCredentials::Sources& sources) {
    // Destroying the old PeerCredentials closes its netlink socket; the next lookup opens one
    // under the new sources.
    credentials = std::make_unique<PeerCredentials>(sources);
}

std::string PeerAdmission::HeldBackText(uint64_t heldBack, const std::string& from) {
    return heldBack == 0
               ? std::string()
               : (boost::format(" (%1% more refused%2% since the last such line)") % heldBack % from).str();
}

bool PeerAdmission::Admit(int fd, const LogFunction& log, std::string& peer) {
    const PeerCredentials::Answer owner = credentials->OwnerOfPeer(fd);
    peer = owner.peer;
    const auto now = LogThrottle::Clock::now();
    uint64_t heldBack = 0;
    switch (owner.outcome) {
        case PeerCredentials::Outcome::kOwner:
            if (owner.uid == ownUid)
                return true;
            // The throttle is asked before `log` is tested, so it sees a refusal even when the
            // caller passed no log function.
            if (otherUsers.Allow(owner.uid, now, heldBack) && log)
                log(Quorvane::Log::kLevelWarn,
                    (boost::format(
                         "Refused connection from %1%: its socket belongs to uid %2%, and only uid %3% may "
                         "connect%4%") %
                     owner.peer % owner.uid % ownUid %
                     HeldBackText(heldBack, " from uid " + std::to_string(owner.uid)))
                        .str());
            return false;
        case PeerCredentials::Outcome::kGone:
            // Anyone can connect and close at once, as often as he likes: throttled as well.
            if (gonePeers.Allow(0, now, heldBack) && log)
                log(Quorvane::Log::kLevelInfo, "Refused connection from " + owner.peer +
                                    ": its socket closed before its owner was checked (" + owner.detail + ")" +
                                    HeldBackText(heldBack, ""));
            return false;
        case PeerCredentials::Outcome::kUnknown:
            break;
    }
    // Reached by the break of kUnknown, and by an outcome the switch does not list: what is not
    // recognised is refused.
    if (unknownOwners.Allow(0, now, heldBack) && log)
        log(Quorvane::Log::kLevelError, (boost::format("Refused connection from %1%: the owner of its socket cannot be "
                                        "told (%2%)%3%") %
                          owner.peer % owner.detail % HeldBackText(heldBack, ""))
                             .str());
    return false;
}
