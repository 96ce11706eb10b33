// Who may talk to an endpoint. A connection names its sending node in its
// hello frame; that claim is believed only when the connection itself can
// back it: over TCP the peer's address must be one of the configured
// addresses of the claimed node (its endpoint host or its node address), and
// over a Unix socket the peer must run as our user or as root. A node the
// configuration does not know is refused either way.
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

// Checks an accepted connection against the claim of its hello frame.
bool connectionMayClaim(int fd, const NodeConfig &config, u16 claimedNode, std::string &why);

#endif
