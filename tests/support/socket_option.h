// A socket option's value as an int, for tests that check what the server set on its sockets.
#pragma once

#include <sys/socket.h>

namespace http::testing {

inline int option(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  getsockopt(fd, level, name, &value, &length);
  return value;
}

}  // namespace http::testing
