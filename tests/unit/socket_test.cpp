// The listening socket: dual-stack, address reuse, and the options accepted sockets inherit.
#include "http/process/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "tests/support/socket_option.h"

namespace http {
namespace {

using testing::option;

TEST(Listener, AcceptedSocketsInheritNoDelayDelayedAcksAndKeepAliveEveryFifteenSeconds) {
  // Port 0 lets the kernel pick a free port, so the client below must connect to listening.port.
  ListenResult listening = openListener(":0");
  ASSERT_TRUE(listening.fd.isOpen()) << listening.error;
  EXPECT_EQ(option(listening.fd.get(), SOL_SOCKET, SO_REUSEADDR), 1);

  // IPv4 reaches the dual-stack socket too.
  Fd client(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(listening.port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the handshake from the listen backlog, so one thread can connect first
  // and accept afterwards without deadlock.
  ASSERT_EQ(connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  // No option is set on this descriptor after the accept, so the values read below can only have
  // come from the listener.
  Fd accepted(accept4(listening.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted.isOpen());
  EXPECT_NE(option(accepted.get(), IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_NE(option(accepted.get(), SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_EQ(option(accepted.get(), IPPROTO_TCP, TCP_KEEPIDLE), kKeepAliveSeconds);
  EXPECT_EQ(option(accepted.get(), IPPROTO_TCP, TCP_KEEPINTVL), kKeepAliveSeconds);
  // Delayed acknowledgements: the answer carries the request's ACK.
  EXPECT_EQ(option(accepted.get(), IPPROTO_TCP, TCP_QUICKACK), 0);
}

TEST(Listener, PortInUseNamesTheOperationAddressAndReason) {
  ListenResult first = openListener("127.0.0.1:0");
  ASSERT_TRUE(first.fd.isOpen()) << first.error;
  // Uses the port the first listener was really given; asking for port 0 again would get a
  // different free port and no clash.
  const std::string address = "127.0.0.1:" + std::to_string(first.port);
  const ListenResult second = openListener(address);
  EXPECT_FALSE(second.fd.isOpen());
  // SO_REUSEADDR does not let two sockets listen on one address and port on Linux, so bind fails
  // while first stays open.
  EXPECT_EQ(second.error, "listen tcp " + address + ": bind: Address already in use");
  EXPECT_EQ(openListener("nonsense").error, "listen tcp nonsense: parse: Invalid argument");
}

}  // namespace
}  // namespace http
