// Socket set-up: a listening socket (dual-stack, address reuse, keep-alive and no-delay that
// accepted sockets inherit) in its two steps, bound and then listening, and the open-files limit.
// listener.h decides how many a server opens; the loops do the accepting.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <sys/socket.h>

#include "http/fd.h"
#include "http/log.h"

namespace http {

// Keep-alive probing on accepted connections: first probe after this much silence, then this often.
inline constexpr int kKeepAliveSeconds = 15;

struct ListenResult {
  Fd fd;
  std::string error;  // empty on success, else e.g. "listen tcp :8080: bind: Address already in use"
  int port = 0;       // the port actually bound, useful when asked for port 0
};

// Opens a listening TCP socket for an address of the form ":PORT", "IPv4:PORT" or "[IPv6]:PORT".
// An empty host means every local address, IPv6 and IPv4 alike where the host offers both.
ListenResult openListener(std::string_view address) noexcept;

// How bindListener binds: to the port written in the address or to another one, in the family
// the address and the host give or in one named, alone on the port or in its SO_REUSEPORT group.
struct BindOptions {
  int port = -1;            // -1: the address's own
  int family = AF_UNSPEC;   // AF_UNSPEC: IPv6 where the host has it, else IPv4
  bool joinsGroup = false;  // SO_REUSEPORT: shares the port with the group's other sockets
};

// The first step of openListener: a socket with every option set, bound, not yet listening, so
// nothing can connect to it yet. The error names the address as written.
ListenResult bindListener(std::string_view address, BindOptions how) noexcept;
// The second: listens on `fd`, bound by bindListener. Empty on success, else the failure in words.
std::string startListening(int fd, std::string_view address);

// Raises the soft open-files limit to the hard one, so the server can hold as many connections
// as the system allows.
void raiseOpenFilesLimit() noexcept;

}  // namespace http
