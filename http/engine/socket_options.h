// Options the engines set on an accepted connection's socket while serving it.
#pragma once

namespace http {

// Accepted sockets hold back their acknowledgements, so that an answer carries its request's;
// this sends the one held for what `fd` has received now, for a client that waits for it
// before it sends the rest of its request (a small write held back by Nagle's algorithm).
void acknowledgeNow(int fd) noexcept;

}  // namespace http
