// Loops of one server: new connections go to the loop that serves the fewest, whichever loop
// accepted them, and every loop then answers its own.
#include "http/loop.h"

#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "http/socket.h"
#include "tests/support/loop_parts.h"

namespace http {
namespace {

int connectTo(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

TEST(Loop, NewConnectionsGoToTheLoopServingTheFewest) {
  ListenResult listening = openListener("127.0.0.1:0");
  ASSERT_TRUE(listening.fd.isOpen()) << listening.error;
  testing::LoopParts parts;
  std::vector<Loop*> loops;
  LoopShared shared = parts.shared();
  shared.listenFd = listening.fd.get();
  shared.loops = &loops;
  Loop first(shared), second(shared);
  loops = {&first, &second};
  ASSERT_EQ(first.init().code, 0);
  ASSERT_EQ(second.init().code, 0);

  std::vector<int> clients;
  for (int i = 0; i < 6; ++i) clients.push_back(connectTo(listening.port));
  // Only the first loop accepts (the second has not yet waited, so its accept is not armed): it
  // keeps its share and hands on the rest.
  for (int i = 0; i < 8; ++i) first.runOnce(20);
  second.runOnce(100);
  EXPECT_EQ(first.openConnections(), 3u);
  EXPECT_EQ(second.openConnections(), 3u);

  const std::string_view request = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  for (const int fd : clients) ASSERT_EQ(send(fd, request.data(), request.size(), 0), ssize_t(request.size()));
  for (int i = 0; i < 3; ++i) {
    first.runOnce(20);
    second.runOnce(20);
  }
  for (const int fd : clients) {
    char buffer[256];
    const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    EXPECT_TRUE(std::string_view(buffer, static_cast<std::size_t>(n)).starts_with("HTTP/1.1 200 OK\r\n"));
    close(fd);
  }
  for (int i = 0; i < 3; ++i) {
    first.runOnce(20);
    second.runOnce(20);
  }
  EXPECT_EQ(first.load() + second.load(), 0u) << "closed connections still count";
}

}  // namespace
}  // namespace http
