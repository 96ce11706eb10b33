/*
 * Decides whether an incoming connection may speak for the process it names. connectionMayClaim
 * takes the peer's address from the kernel and branches on its family: a Unix peer must pass the
 * user, endpoint kind and process checks in turn, and other peers go on to tcpPeerMayClaim, which
 * compares addresses. tcpPeerIsKnown is the looser test for a connection that has claimed nothing
 * yet. Nothing is kept between calls, and a refused claim leaves its reason in why.
 */
#include "outside/nodefabric/transport_peer_check.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "outside/nodefabric/transport_socket.h"

namespace {

using Ip16 = std::array<u8, 16>;

// The address as 16 bytes, IPv4 in its IPv6-mapped form, so that an IPv4
// peer seen on a dual-stack socket compares equal to its configured address.
bool toIp16(const sockaddr *sa, Ip16 &out)
{
    out.fill(0);
    if (sa->sa_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(sa);
        out[10] = 0xff;
        out[11] = 0xff;
        memcpy(&out[12], &in->sin_addr, 4);
        return true;
    }
    if (sa->sa_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(sa);
        memcpy(out.data(), &in6->sin6_addr, 16);
        return true;
    }
    return false;
}

// True when host (a name or a numeric address) resolves to ip.
bool hostHasAddress(const std::string &host, const Ip16 &ip)
{
    // A node with no host or address set matches no peer, so callers may pass either field
    // unchecked.
    if (host.empty()) {
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    // A name that does not resolve counts as no match, and there is then no list to free.
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) {
        return false;
    }
    bool found = false;
    for (addrinfo *ai = res; ai != nullptr && !found; ai = ai->ai_next) {
        Ip16 candidate;
        found = toIp16(ai->ai_addr, candidate) && candidate == ip;
    }
    freeaddrinfo(res);
    return found;
}

// Indexes by node unchecked, so callers must keep it below NODE_CONFIG_MAX_NODES. The node address
// counts for every endpoint kind, the host for TCP only.
bool nodeHasAddress(const NodeConfig &config, u16 node, const Ip16 &ip)
{
    const NodeEndpoint &ep = config.endpoints[node];
    if (ep.kind == NodeEndpointKind::TCP && hostHasAddress(ep.host, ip)) {
        return true;
    }
    return hostHasAddress(config.nodeIp[node], ip);
}

}  // namespace

bool tcpPeerMayClaim(const NodeConfig &config, const sockaddr_storage &addr, u16 claimedNode, std::string &why)
{
    Ip16 ip;
    if (!toIp16(reinterpret_cast<const sockaddr *>(&addr), ip)) {
        why = "not an internet address";
        return false;
    }
    NodeEndpoint ep;
    // The range test must come first. A node with an address but no endpoint stops here, even when
    // the peer's address matches.
    if (claimedNode >= NODE_CONFIG_MAX_NODES || !nodeConfigEndpoint(config, claimedNode, ep)) {
        why = "node " + std::to_string(claimedNode) + " is not configured";
        return false;
    }
    if (!nodeHasAddress(config, claimedNode, ip)) {
        why = "address is not one of node " + std::to_string(claimedNode) + "'s";
        return false;
    }
    return true;
}

bool tcpPeerIsKnown(const NodeConfig &config, const sockaddr_storage &addr)
{
    Ip16 ip;
    if (!toIp16(reinterpret_cast<const sockaddr *>(&addr), ip)) {
        return false;
    }
    for (u16 node = 0; node < NODE_CONFIG_MAX_NODES; ++node) {
        if (nodeHasAddress(config, node, ip)) {
            return true;
        }
    }
    return false;
}

bool unixPeerUidAllowed(uid_t peerUid, uid_t selfUid)
{
    return peerUid == 0 || peerUid == selfUid;
}

bool unixEndpointOwner(const NodeEndpoint &endpoint, u16 sid, pid_t &owner, std::string &why)
{
    // The probe is closed unread: the listener sees a connection end before
    // its hello, which it drops without a word.
    UniqueFd probe(connectToUnixEndpointNoWait(endpoint, sid));
    if (probe.get() < 0) {
        why = "nobody listens as sid " + std::to_string(sid) + " there";
        return false;
    }
    ucred cred{};
    socklen_t clen = sizeof(cred);
    // The kernel reports pid 0 for a process outside our pid namespace; refusing it keeps 0 free
    // to mean no known owner.
    if (getsockopt(probe.get(), SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0 || clen != sizeof(cred) || cred.pid <= 0) {
        why = "the listener's process is unknown";
        return false;
    }
    owner = cred.pid;
    return true;
}

bool connectionMayClaim(int fd, const NodeConfig &config, u16 claimedNode, u16 claimedSid, pid_t knownOwner,
                        std::string &why)
{
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        why = "peer address unknown";
        return false;
    }
    if (addr.ss_family == AF_UNIX) {
        ucred cred{};
        socklen_t clen = sizeof(cred);
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0 || clen != sizeof(cred)) {
            why = "peer credentials unknown";
            return false;
        }
        if (!unixPeerUidAllowed(cred.uid, geteuid())) {
            why = "peer runs as user " + std::to_string(cred.uid);
            return false;
        }
        NodeEndpoint ep;
        if (claimedNode >= NODE_CONFIG_MAX_NODES || !nodeConfigEndpoint(config, claimedNode, ep)) {
            why = "node " + std::to_string(claimedNode) + " is not configured";
            return false;
        }
        if (ep.kind != NodeEndpointKind::UNIX_DIR) {
            why = "node " + std::to_string(claimedNode) + " is not reached by a Unix socket";
            return false;
        }
        // A match saves the probe connection. A stale owner only costs that probe: with 100 known
        // and a peer 200, the listener is asked again.
        if (knownOwner != 0 && knownOwner == cred.pid) {
            return true;
        }
        pid_t owner = 0;
        // The claimed process must therefore still be listening when its hello is checked.
        if (!unixEndpointOwner(ep, claimedSid, owner, why)) {
            return false;
        }
        // A process listening as sid 4 but claiming sid 3 fails here, since the probe of sid 3
        // finds another pid.
        if (owner != cred.pid) {
            why = "peer is process " + std::to_string(cred.pid) + ", not process " + std::to_string(owner) +
                  " that listens as it";
            return false;
        }
        return true;
    }
    // Families other than IPv4 and IPv6 are refused there by toIp16.
    return tcpPeerMayClaim(config, addr, claimedNode, why);
}
