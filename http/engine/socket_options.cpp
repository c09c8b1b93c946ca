/*
 * Switches a TCP socket to immediate acknowledgements.
 */
#include "http/engine/socket_options.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace http {

void acknowledgeNow(int fd) noexcept {
  const int on = 1;
  // The kernel may leave this mode again; failure goes unreported.
  setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

}  // namespace http
