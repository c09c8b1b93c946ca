// The port's sockets for several loops: one each in the port's group, none for a second server,
// and the listing that tells another program's socket in the group from the server's own.
#include "http/process/listener.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/socket_option.h"

#include "http/process/socket.h"

namespace http {
namespace {

using testing::option;

std::uint64_t inodeOf(int fd) {
  struct stat st {};
  EXPECT_EQ(fstat(fd, &st), 0);
  return st.st_ino;
}

sockaddr_in loopback(int port, const char* host = "127.0.0.1") {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, host, &addr.sin_addr);
  return addr;
}

Fd connectTo(int port) {
  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in to = loopback(port);
  EXPECT_EQ(connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  return fd;
}

// What another program of the same user would open to share the port: both kinds of reuse.
Fd groupSocket(const char* host, int port) {
  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  const sockaddr_in at = loopback(port, host);
  EXPECT_EQ(bind(fd.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
  EXPECT_EQ(listen(fd.get(), 8), 0);
  return fd;
}

// Whether this kernel lists sockets (a sandbox or an emulator may not): the group needs it.
bool kernelListsSockets() {
  std::vector<std::uint64_t> inodes;
  return listeningInodes(1, nullptr, inodes);
}

TEST(Listeners, EachLoopHasItsOwnSocketOnThePortAndASecondServerCannotJoin) {
  if (!kernelListsSockets()) GTEST_SKIP() << "no socket listing here: " << std::strerror(errno);
  const Listeners open = openListeners(":0", 3);
  ASSERT_TRUE(open.error.empty()) << open.error;
  ASSERT_EQ(open.sockets.size(), 3u);
  EXPECT_NE(open.forLoop(0), open.forLoop(1));
  EXPECT_NE(open.forLoop(1), open.forLoop(2));
  for (const Fd& fd : open.sockets) {
    EXPECT_EQ(option(fd.get(), SOL_SOCKET, SO_ACCEPTCONN), 1);
    EXPECT_EQ(option(fd.get(), SOL_SOCKET, SO_REUSEPORT), 1);
    EXPECT_EQ(option(fd.get(), SOL_SOCKET, SO_REUSEADDR), 1);
  }
  ASSERT_TRUE(open.guard.isOpen());
  EXPECT_EQ(option(open.guard.get(), SOL_SOCKET, SO_ACCEPTCONN), 0);
  EXPECT_EQ(option(open.guard.get(), SOL_SOCKET, SO_REUSEPORT), 0);

  // A second server on the same port fails whether it would open one socket or several.
  const std::string address = ":" + std::to_string(open.port);
  for (const unsigned loops : {1u, 4u}) {
    const Listeners second = openListeners(address, loops);
    EXPECT_TRUE(second.sockets.empty()) << loops << " loops";
    EXPECT_EQ(second.error, "listen tcp " + address + ": bind: Address already in use") << loops << " loops";
  }

  // The kernel spreads new connections (IPv4 on the dual-stack sockets) over every loop's socket.
  std::vector<Fd> clients;
  for (int i = 0; i < 48; ++i) clients.push_back(connectTo(open.port));
  for (const Fd& fd : open.sockets) {
    int accepted = 0;
    while (Fd(accept4(fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)).isOpen()) ++accepted;
    EXPECT_GT(accepted, 0) << "a loop's socket got none of 48 connections";
  }
}

// One loop, or several where nobody could tell another program's socket in a group from the
// server's own (the test runs once more with netlink sockets refused): one socket for all loops.
TEST(Listeners, OneLoopOrNoListingMeansOneSocketOnTheFirstBinding) {
  for (const unsigned loops : {1u, 4u}) {
    if (loops > 1 && kernelListsSockets()) continue;
    const Listeners open = openListeners("127.0.0.1:0", loops);
    ASSERT_TRUE(open.error.empty()) << open.error;
    ASSERT_EQ(open.sockets.size(), 1u) << loops << " loops";
    EXPECT_EQ(open.forLoop(0), open.forLoop(3));
    EXPECT_EQ(option(open.forLoop(0), SOL_SOCKET, SO_ACCEPTCONN), 1);
    EXPECT_EQ(option(open.forLoop(0), SOL_SOCKET, SO_REUSEPORT), 0);
    EXPECT_FALSE(open.guard.isOpen());
    const std::string address = "127.0.0.1:" + std::to_string(open.port);
    EXPECT_EQ(openListeners(address, loops).error, "listen tcp " + address + ": bind: Address already in use");
  }
}

// A socket of the same user can join the group; the listing is how the server sees it. It counts
// the port's sockets on the server's address or the wildcard, of both families, and no others.
TEST(Listeners, TheListingFindsAnotherProgramsSocketInTheGroup) {
  if (!kernelListsSockets()) GTEST_SKIP() << "no socket listing here: " << std::strerror(errno);
  const Listeners open = openListeners("127.0.0.1:0", 2);
  ASSERT_TRUE(open.error.empty()) << open.error;
  ASSERT_EQ(open.sockets.size(), 2u);
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  ASSERT_EQ(getsockname(open.forLoop(0), reinterpret_cast<sockaddr*>(&bound), &length), 0);

  std::vector<std::uint64_t> inodes;
  ASSERT_TRUE(listeningInodes(open.port, &bound, inodes)) << std::strerror(errno);
  std::vector<std::uint64_t> ours = {inodeOf(open.forLoop(0)), inodeOf(open.forLoop(1))};
  std::sort(inodes.begin(), inodes.end());
  std::sort(ours.begin(), ours.end());
  EXPECT_EQ(inodes, ours);

  const Fd joined = groupSocket("127.0.0.1", open.port);
  const Fd wildcard = groupSocket("0.0.0.0", open.port);
  const Fd elsewhere = groupSocket("127.0.0.2", open.port);
  inodes.clear();
  ASSERT_TRUE(listeningInodes(open.port, &bound, inodes)) << std::strerror(errno);
  EXPECT_EQ(inodes.size(), 4u);
  EXPECT_NE(std::find(inodes.begin(), inodes.end(), inodeOf(joined.get())), inodes.end());
  EXPECT_NE(std::find(inodes.begin(), inodes.end(), inodeOf(wildcard.get())), inodes.end());
  EXPECT_EQ(std::find(inodes.begin(), inodes.end(), inodeOf(elsewhere.get())), inodes.end());
}

}  // namespace
}  // namespace http
