// Loops of one server: new connections go to the loop that serves the fewest, whichever loop
// accepted them, and every loop then answers its own.
#include "http/serve/loop.h"

#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "http/process/listener.h"
#include "http/process/socket.h"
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

// Two loops on one listening socket; only `first` runs unless a test runs `second` too, and
// `second` arms its accept only once it waits.
struct TwoLoops {
  LoopShared sharedParts() {
    LoopShared shared = parts.shared();
    shared.listenFd = listening.fd.get();
    shared.loops = &loops;
    return shared;
  }
  ListenResult listening = openListener("127.0.0.1:0");
  testing::LoopParts parts;
  std::vector<Loop*> loops;
  Loop first{sharedParts()}, second{sharedParts()};
};

TEST(Loop, NewConnectionsGoToTheLoopServingTheFewest) {
  TwoLoops two;
  ASSERT_TRUE(two.listening.fd.isOpen()) << two.listening.error;
  Loop& first = two.first;
  Loop& second = two.second;
  two.loops = {&first, &second};
  ASSERT_EQ(first.init().code, 0);
  ASSERT_EQ(second.init().code, 0);
  const int port = two.listening.port;

  std::vector<int> clients;
  for (int i = 0; i < 6; ++i) clients.push_back(connectTo(port));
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

// With a socket each, the kernel picks the loop by the connection's addresses, so a few clients
// may all land on one loop's socket: the hand-over still spreads long-lived connections evenly.
TEST(Loop, LoopsOnTheirOwnSocketsShareAFewConnectionsEvenly) {
  const Listeners open = openListeners("127.0.0.1:0", 2);
  ASSERT_TRUE(open.error.empty()) << open.error;
  if (open.sockets.size() < 2) GTEST_SKIP() << "one socket for both loops: this kernel lists no sockets";
  for (const unsigned clients : {2u, 8u}) {
    testing::LoopParts parts;
    std::vector<Loop*> loops;
    LoopShared shared = parts.shared();
    shared.loops = &loops;
    shared.listenFd = open.forLoop(0);
    Loop first(shared);
    shared.listenFd = open.forLoop(1);
    Loop second(shared);
    loops = {&first, &second};
    ASSERT_EQ(first.init().code, 0);
    ASSERT_EQ(second.init().code, 0);
    std::vector<int> fds;
    for (unsigned i = 0; i < clients; ++i) fds.push_back(connectTo(open.port));
    for (int i = 0; i < 20 && first.openConnections() + second.openConnections() < clients; ++i) {
      first.runOnce(10);
      second.runOnce(10);
    }
    EXPECT_EQ(first.openConnections(), clients / 2) << clients << " clients";
    EXPECT_EQ(second.openConnections(), clients / 2) << clients << " clients";
    for (const int fd : fds) close(fd);
    for (int i = 0; i < 4; ++i) {
      first.runOnce(10);
      second.runOnce(10);
    }
    EXPECT_EQ(first.load() + second.load(), 0u);
  }
}

// Where connections come and go (one per request), the loads differ by one most of the time and
// passing on would cost a wakeup per connection for nothing: a loop that has been closing
// connections keeps a new one while it serves only one more than the least loaded loop.
TEST(Loop, ALoopWhoseConnectionsComeAndGoKeepsWhatItAccepts) {
  TwoLoops two;
  ASSERT_TRUE(two.listening.fd.isOpen()) << two.listening.error;
  Loop& first = two.first;
  two.loops = {&first, &two.second};
  ASSERT_EQ(first.init().code, 0);
  ASSERT_EQ(two.second.init().code, 0);
  const std::string_view request = "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  const auto exchange = [&](int fd) {
    ASSERT_EQ(send(fd, request.data(), request.size(), 0), ssize_t(request.size()));
    for (int i = 0; i < 4; ++i) first.runOnce(20);
    char buffer[256];
    ASSERT_GT(recv(fd, buffer, sizeof buffer, MSG_DONTWAIT), 0);
  };
  for (int round = 0; round < 2; ++round) {
    const int fd = connectTo(two.listening.port);
    exchange(fd);
    close(fd);
    for (int i = 0; i < 2; ++i) first.runOnce(20);
  }
  ASSERT_EQ(first.load(), 0u);

  const int a = connectTo(two.listening.port);
  const int b = connectTo(two.listening.port);
  for (int i = 0; i < 8; ++i) first.runOnce(20);
  EXPECT_EQ(first.load(), 2u);
  EXPECT_EQ(two.second.load(), 0u);
  exchange(a);
  exchange(b);
  close(a);
  close(b);
  for (int i = 0; i < 2; ++i) first.runOnce(20);
}

// Accepted sockets delay their acknowledgements (an answer carries the request's); a request
// still arriving is acknowledged at once, so a client that waits for that before sending the rest
// (a small write held back by Nagle's algorithm) is not held up by the delay.
// A read that leaves nothing to send: its client may hold back what follows (Nagle) until these
// bytes are acknowledged, which the socket would otherwise delay waiting for an answer to carry it.
struct AckCase {
  const char* name;
  std::string_view before;  // sent and answered first, on the same connection
  std::string_view read;    // the read that must be acknowledged at once
};
const AckCase kAckCases[] = {
    {"part_of_a_request", "", "GET / HTTP/1.1\r\nHo"},
    {"empty_line_before_a_request", "", "\r\n"},
    {"empty_line_on_a_kept_alive_connection", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", "\r\n"},
    {"head_before_its_body", "", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n"},
};

class ReadAcknowledged : public ::testing::TestWithParam<AckCase> {};

TEST_P(ReadAcknowledged, AtOnceWhenNothingIsSent) {
  const AckCase& c = GetParam();
  ListenResult listening = openListener("127.0.0.1:0");
  ASSERT_TRUE(listening.fd.isOpen()) << listening.error;
  testing::LoopParts parts;
  Loop loop(parts.shared());
  ASSERT_EQ(loop.init().code, 0);
  const int client = connectTo(listening.port);
  const int accepted = accept4(listening.fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  const auto quickAck = [&] {
    int value = -1;
    socklen_t size = sizeof value;
    EXPECT_EQ(getsockopt(accepted, IPPROTO_TCP, TCP_QUICKACK, &value, &size), 0);
    return value;
  };
  ASSERT_NE(loop.adopt(accepted), kNoConn);
  EXPECT_EQ(quickAck(), 0);  // inherited from the listening socket
  if (!c.before.empty()) {
    ASSERT_EQ(send(client, c.before.data(), c.before.size(), 0), ssize_t(c.before.size()));
    for (int i = 0; i < 3; ++i) loop.runOnce(20);
    char answer[512];
    ASSERT_GT(recv(client, answer, sizeof answer, 0), 0);
    // An answer carries the acknowledgement: the socket was left to delay it.
    EXPECT_EQ(quickAck(), 0);
  }
  ASSERT_EQ(send(client, c.read.data(), c.read.size(), 0), ssize_t(c.read.size()));
  for (int i = 0; i < 3; ++i) loop.runOnce(20);
  EXPECT_EQ(quickAck(), 1);
  close(client);
  for (int i = 0; i < 3; ++i) loop.runOnce(20);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadAcknowledged, ::testing::ValuesIn(kAckCases),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

}  // namespace
}  // namespace http
