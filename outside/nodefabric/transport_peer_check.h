// Who may talk to an endpoint. A connection names its sending process (node
// and sid) in its hello frame, and every frame on it is then taken as coming
// from that process; so the claim is believed only when the connection
// itself can back it. Over TCP the peer's address must be one of the
// configured addresses of the claimed node (its endpoint host or its node
// address); the sid within that node is not checked. Over a Unix socket the
// peer must run as our user or as root, and must be the very process that
// listens as the claimed node and sid: the kernel names the process behind
// the connection, and a connection made to the claimed process's socket
// names the process listening there. A node the configuration does not know
// is refused either way.
#ifndef VORN_OUTSIDE_NODEFABRIC_TRANSPORT_PEER_CHECK_H
#define VORN_OUTSIDE_NODEFABRIC_TRANSPORT_PEER_CHECK_H

#include <sys/socket.h>
#include <sys/types.h>

#include <string>

#include "outside/nodefabric/node_config.h"

// True when a TCP peer at addr may speak for claimedNode. why names the
// reason of a refusal.
bool tcpPeerMayClaim(const NodeConfig &config, const sockaddr_storage &addr, u16 claimedNode, std::string &why);

// True when a TCP peer at addr is the address of some configured node (the
// check made before a connection gets a reader).
bool tcpPeerIsKnown(const NodeConfig &config, const sockaddr_storage &addr);

// True when a Unix-socket peer with this user id may connect to a process
// running as selfUid.
bool unixPeerUidAllowed(uid_t peerUid, uid_t selfUid);

// The process listening as process sid of a Unix-directory endpoint, as the
// kernel tells one who connects to it; false, with why, when nobody listens
// there or its queue of new connections is full.
bool unixEndpointOwner(const NodeEndpoint &endpoint, u16 sid, pid_t &owner, std::string &why);

// Checks an accepted connection against the claim of its hello frame.
// knownOwner, when not 0, is the process this process found listening as
// the claimed one on a connection of its own to it (which may be out of
// date): a peer that is that process needs no new look.
bool connectionMayClaim(int fd, const NodeConfig &config, u16 claimedNode, u16 claimedSid, pid_t knownOwner,
                        std::string &why);

#endif
