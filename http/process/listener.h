// The port's listening sockets for a server's loops: one for each loop where the port can be shared
// among them safely, else one that every loop shares; and the look at who else listens on the port.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

#include "http/fd.h"

namespace http {

struct Listeners {
  std::vector<Fd> sockets;  // one per loop, or a single one that every loop shares
  Fd guard;                 // beside per-loop sockets: the port's first binding, which never listens
  int port = 0;
  std::string error;  // empty on success, else e.g. "listen tcp :8080: bind: Address already in use"

  int forLoop(std::size_t loop) const noexcept { return sockets[sockets.size() == 1 ? 0 : loop].get(); }
};

// Opens `address` (as openListener takes it) for `loops` loops.
//
// The port is first bound on its own, without SO_REUSEPORT. That binding fails while any socket
// listens on the port, in any group, so a second server, or one started while another program
// holds the port, fails here as it would with one socket. It stays bound and never listens, so
// only a socket that asks for both address and port reuse can bind beside it. Then each loop gets
// its own socket in the port's SO_REUSEPORT group, and the kernel spreads new connections over
// them by their addresses, with no lock between the loops. A group lets any socket of the same
// user join, so once the loops' sockets listen, the port's listening sockets are listed (socket
// diagnostics over netlink): one that is not the server's fails the start as the port in use.
//
// With one loop, or where the kernel does not list sockets (a sandbox without NETLINK_SOCK_DIAG),
// the first binding itself listens, for every loop.
Listeners openListeners(std::string_view address, unsigned loops) noexcept;

// The inodes of the TCP sockets listening on `port` in this network namespace, of both families,
// whose address is the wildcard or `sameAs` (an address as getsockname gives it; null: every
// address). False, with errno set, where the kernel does not answer.
bool listeningInodes(int port, const sockaddr_storage* sameAs, std::vector<std::uint64_t>& inodes) noexcept;

}  // namespace http
