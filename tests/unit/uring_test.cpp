// The io_uring ring and buffer ring over real loopback sockets: multishot receive and accept,
// running out of buffers and re-arming, sends, cancellation, the timed wait and the wakeup.
#include "http/engine/uring.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "http/process/socket.h"

namespace http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kRecv = 1, kAccept = 2, kSend = 3, kCancel = 4, kWakeup = 5;
// Every wait in these tests is bounded by this; a healthy run needs milliseconds.
constexpr auto kPatience = 10s;

int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A connected loopback TCP pair; the server's end is non-blocking, as the server's are.
struct TcpPair {
  Fd server, client;
};

TcpPair tcpPair() {
  ListenResult listening = openListener("127.0.0.1:0");
  if (!listening.fd.isOpen()) return {};
  Fd client(connectTo(listening.port));
  Fd server(::accept4(listening.fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  return {std::move(server), std::move(client)};
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

class RingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const SysError e = ring.init(64, 256);
    if (e.code == EPERM || e.code == ENOSYS || e.code == EACCES) {
      GTEST_SKIP() << "io_uring unavailable: " << e.op << ": " << std::strerror(e.code);
    }
    ASSERT_EQ(e.code, 0) << e.op << ": " << std::strerror(e.code);
  }

  // Registers buffers, then hands the ring to this thread.
  void start(std::uint32_t count, std::uint32_t size) {
    const SysError e = ring.enable();
    ASSERT_EQ(e.code, 0) << e.op << ": " << std::strerror(e.code);
    const SysError b = buffers.init(ring, 7, count, size);
    ASSERT_EQ(b.code, 0) << b.op << ": " << std::strerror(b.code);
  }

  // One turn of a loop: submits what is queued, waits at most 100 ms, takes what completed.
  std::vector<Completion> turn() {
    const SysError e = ring.submitAndWait(100ms);
    EXPECT_EQ(e.code, 0) << e.op << ": " << std::strerror(e.code);
    Completion batch[16];
    const std::size_t n = ring.takeCompletions(batch);
    return {batch, batch + n};
  }
  // Turns until `count` completions arrived (or patience ran out).
  std::vector<Completion> collect(std::size_t count) {
    std::vector<Completion> got;
    for (const auto giveUp = Clock::now() + kPatience; got.size() < count && Clock::now() < giveUp;) {
      for (const Completion& c : turn()) got.push_back(c);
    }
    return got;
  }

  // What a multishot receive delivered, and how it ended if it did.
  struct Received {
    std::string bytes;
    bool ended = false;
    int endResult = 0;
  };
  // Turns until `want` bytes in all arrived or the receive ended. Buffers go back at once when
  // `giveBack`, else they stay out.
  void receive(Received& r, std::size_t want, bool giveBack) {
    for (const auto giveUp = Clock::now() + kPatience; r.bytes.size() < want && !r.ended && Clock::now() < giveUp;) {
      for (const Completion& c : turn()) {
        ASSERT_EQ(c.userData, kRecv);
        const std::span<char> bytes = buffers.take(c);
        EXPECT_EQ(c.result > 0, c.hasBuffer()) << "result " << c.result;
        r.bytes.append(bytes.data(), bytes.size());
        if (giveBack && c.hasBuffer()) buffers.giveBack(c.bufferId());
        if (!c.hasMore()) {
          r.ended = true;
          r.endResult = c.result;
        }
      }
    }
  }

  // Declared first so it goes after the ring: no receive may outlive the buffers' memory.
  BufferRing buffers;
  Ring ring;
};

TEST_F(RingTest, MultishotRecvFillsBuffersAndKeepsGoingAsTheyReturn) {
  start(4, 64);
  TcpPair pair = tcpPair();
  ASSERT_TRUE(pair.client.isOpen() && pair.server.isOpen());
  ASSERT_EQ(ring.recvMultishot(pair.server.get(), buffers.group(), kRecv).code, 0);

  // Ten times more bytes than the buffers hold, written one chunk per turn: the one receive
  // keeps delivering because each buffer goes back once read.
  const std::string sent = pattern(4 * 64 * 10);
  Received r;
  for (std::size_t off = 0; off < sent.size(); off += 50) {
    const std::size_t n = std::min<std::size_t>(50, sent.size() - off);
    ASSERT_EQ(::write(pair.client.get(), sent.data() + off, n), static_cast<ssize_t>(n));
    receive(r, off + n, true);
    ASSERT_FALSE(r.ended) << "ended with " << r.endResult << " after " << r.bytes.size() << " bytes";
    EXPECT_EQ(buffers.buffersOut(), 0u);
  }
  EXPECT_EQ(r.bytes, sent);

  // The peer's close ends it with result 0.
  pair.client.reset();
  receive(r, sent.size() + 1, true);
  EXPECT_TRUE(r.ended);
  EXPECT_EQ(r.endResult, 0);
  EXPECT_EQ(r.bytes, sent);
}

TEST_F(RingTest, RunningOutOfBuffersEndsTheReceiveAndRearmingLosesNothing) {
  start(2, 16);
  TcpPair pair = tcpPair();
  ASSERT_TRUE(pair.client.isOpen() && pair.server.isOpen());
  const std::string sent = pattern(100);
  ASSERT_EQ(::write(pair.client.get(), sent.data(), sent.size()), 100);
  ASSERT_EQ(ring.recvMultishot(pair.server.get(), buffers.group(), kRecv).code, 0);

  // Nothing goes back: two buffers fill, then the receive ends with -ENOBUFS.
  Received r;
  receive(r, sent.size(), false);
  ASSERT_TRUE(r.ended);
  EXPECT_EQ(r.endResult, -ENOBUFS);
  EXPECT_EQ(r.bytes, sent.substr(0, 32));
  EXPECT_EQ(buffers.buffersOut(), 2u);

  // A second return of the same buffer is ignored: it must not sit in the ring twice, where two
  // receives would write into one buffer.
  for (std::uint16_t id = 0; id < 2; ++id) buffers.giveBack(id);
  buffers.giveBack(0);
  EXPECT_EQ(buffers.buffersOut(), 0u);

  // Armed again after the buffers came back, it carries on exactly where it stopped. Two small
  // buffers hold less than is waiting, so it may run dry again before they return: each time
  // it ends with -ENOBUFS and the next arming resumes.
  for (int arming = 0; arming < 10 && r.bytes.size() < sent.size(); ++arming) {
    r.ended = false;
    ASSERT_EQ(ring.recvMultishot(pair.server.get(), buffers.group(), kRecv).code, 0);
    receive(r, sent.size(), true);
    if (r.ended) {
      EXPECT_EQ(r.endResult, -ENOBUFS);
    }
    for (std::uint16_t id = 0; id < 2; ++id) buffers.giveBack(id);
  }
  EXPECT_EQ(r.bytes, sent);
  EXPECT_EQ(buffers.buffersOut(), 0u);
}

TEST_F(RingTest, SendCompletesWholeEvenBeyondTheSocketBuffer) {
  start(1, 64);
  TcpPair pair = tcpPair();
  ASSERT_TRUE(pair.client.isOpen() && pair.server.isOpen());
  // Far more than a socket holds: the kernel must finish the send as the peer reads.
  const std::string sent = pattern(8 << 20);
  std::string got;
  std::thread reader([&] {
    char chunk[64 * 1024];
    while (got.size() < sent.size()) {
      const ssize_t n = ::read(pair.client.get(), chunk, sizeof chunk);
      if (n <= 0) break;
      got.append(chunk, static_cast<std::size_t>(n));
    }
  });
  ASSERT_EQ(ring.send(pair.server.get(), sent, kSend).code, 0);
  const std::vector<Completion> done = collect(1);
  pair.server.reset();  // ends the reader if the send fell short
  reader.join();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].userData, kSend);
  EXPECT_EQ(done[0].result, static_cast<int>(sent.size()));
  EXPECT_TRUE(got == sent);
}

TEST_F(RingTest, SendToAClosedPeerFailsWithoutASignal) {
  start(1, 64);
  TcpPair pair = tcpPair();
  ASSERT_TRUE(pair.client.isOpen() && pair.server.isOpen());
  // A reset peer: without MSG_NOSIGNAL the send would raise SIGPIPE and end this process.
  const linger abort{1, 0};
  ASSERT_EQ(::setsockopt(pair.client.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
  pair.client.reset();
  const std::string bytes = pattern(1000);
  int result = 0;
  for (int attempt = 0; attempt < 3 && result >= 0; ++attempt) {
    ASSERT_EQ(ring.send(pair.server.get(), bytes, kSend).code, 0);
    const std::vector<Completion> done = collect(1);
    ASSERT_EQ(done.size(), 1u);
    result = done[0].result;
  }
  EXPECT_TRUE(result == -EPIPE || result == -ECONNRESET) << result;
}

TEST_F(RingTest, CancelEndsAMultishotReceive) {
  start(2, 64);
  TcpPair pair = tcpPair();
  ASSERT_TRUE(pair.client.isOpen() && pair.server.isOpen());
  ASSERT_EQ(ring.recvMultishot(pair.server.get(), buffers.group(), kRecv).code, 0);
  ASSERT_EQ(ring.submit().code, 0);
  ASSERT_EQ(ring.cancel(kRecv, kCancel).code, 0);
  const std::vector<Completion> done = collect(2);
  ASSERT_EQ(done.size(), 2u);
  for (const Completion& c : done) {
    if (c.userData == kRecv) {
      EXPECT_EQ(c.result, -ECANCELED);
      EXPECT_FALSE(c.hasMore());
    } else {
      EXPECT_EQ(c.userData, kCancel);
      EXPECT_EQ(c.result, 0);
    }
  }
  // Nothing left to cancel; a quiet cancel still reports that failure.
  ASSERT_EQ(ring.cancel(kRecv, kCancel, Notify::OnFailure).code, 0);
  const std::vector<Completion> again = collect(1);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].result, -ENOENT);
}

TEST_F(RingTest, QuietRequestsPostNothingOnSuccess) {
  start(1, 64);
  TcpPair pair = tcpPair();
  ASSERT_TRUE(pair.client.isOpen() && pair.server.isOpen());
  const int fd = ::dup(pair.server.get());  // the ring closes this one
  pair.server.reset();
  Completion c;
  ASSERT_EQ(ring.shutdown(fd, SHUT_WR, kCancel, Notify::OnFailure).code, 0);
  ASSERT_EQ(ring.submitAndWait(50ms).code, 0);
  EXPECT_EQ(ring.takeCompletions({&c, 1}), 0u) << "a quiet shutdown posted result " << c.result;
  ASSERT_EQ(ring.close(fd, kCancel, Notify::OnFailure).code, 0);
  ASSERT_EQ(ring.submitAndWait(50ms).code, 0);
  EXPECT_EQ(ring.takeCompletions({&c, 1}), 0u) << "a quiet close posted result " << c.result;
  char byte;
  EXPECT_EQ(::read(pair.client.get(), &byte, 1), 0);  // the shutdown reached the peer
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);                // and the descriptor is gone
}

TEST_F(RingTest, WaitReturnsAtItsTimeoutWhenNothingCompletes) {
  start(1, 64);
  for (const auto timeout : {20ms, 150ms}) {
    const auto before = Clock::now();
    ASSERT_EQ(ring.submitAndWait(timeout).code, 0);
    const auto waited = Clock::now() - before;
    // Never early (a little slack for clock granularity); late only as far as a busy machine is.
    EXPECT_GE(waited, timeout - 2ms);
    EXPECT_LT(waited, timeout + kPatience);
    Completion c;
    EXPECT_EQ(ring.takeCompletions({&c, 1}), 0u);
  }
}

// A wait for more completions than come: once its batch wait has passed, what is ready ends it,
// and where nothing was ready, the next completion does; the full timeout never runs out.
TEST_F(RingTest, AWaitForSeveralEndsAfterItsBatchWaitWithWhatCame) {
  start(4, 64);
  if (!ring.hasBatchWait()) GTEST_SKIP() << "the kernel offers no batch wait";
  TcpPair pair = tcpPair();
  ASSERT_TRUE(pair.client.isOpen() && pair.server.isOpen());
  const std::string answer = pattern(75);
  ASSERT_EQ(ring.send(pair.server.get(), answer, kSend).code, 0);
  auto before = Clock::now();
  ASSERT_EQ(ring.submitAndWait(5s, 3, 1ms).code, 0);
  EXPECT_LT(Clock::now() - before, 2s);
  Completion c[4];
  ASSERT_EQ(ring.takeCompletions(c), 1u);
  EXPECT_EQ(c[0].userData, kSend);

  ASSERT_EQ(ring.recv(pair.server.get(), buffers.group(), kRecv).code, 0);
  std::thread writer([&] {
    std::this_thread::sleep_for(50ms);
    [[maybe_unused]] const ssize_t n = ::write(pair.client.get(), "x", 1);
  });
  before = Clock::now();
  ASSERT_EQ(ring.submitAndWait(5s, 2, 1ms).code, 0);
  const auto waited = Clock::now() - before;
  writer.join();
  EXPECT_LT(waited, 2s);
  ASSERT_EQ(ring.takeCompletions(c), 1u);
  EXPECT_EQ(c[0].userData, kRecv);
  EXPECT_EQ(c[0].result, 1);
}

TEST_F(RingTest, AcceptDeliversPlainDescriptors) {
  start(1, 64);
  ListenResult listening = openListener("127.0.0.1:0");
  ASSERT_TRUE(listening.fd.isOpen()) << listening.error;
  std::vector<Fd> clients;
  std::vector<Fd> accepted;
  for (int i = 0; i < 3; ++i) {
    // Armed before the client connects the first time, after it the other times.
    if (i == 0) {
      ASSERT_EQ(ring.accept(listening.fd.get(), kAccept).code, 0);
    }
    clients.emplace_back(connectTo(listening.port));
    if (i > 0) {
      ASSERT_EQ(ring.accept(listening.fd.get(), kAccept).code, 0);
    }
    const std::vector<Completion> done = collect(1);
    ASSERT_EQ(done.size(), 1u);
    const Completion& c = done[0];
    EXPECT_EQ(c.userData, kAccept);
    ASSERT_GE(c.result, 0) << std::strerror(-c.result);
    EXPECT_FALSE(c.hasMore());
    accepted.emplace_back(c.result);
    EXPECT_EQ(::fcntl(c.result, F_GETFD), FD_CLOEXEC);
    EXPECT_NE(::fcntl(c.result, F_GETFL) & O_NONBLOCK, 0);
  }
  // Each is an ordinary socket, connected to one of the clients (in order of arrival).
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const char byte = static_cast<char>('0' + i);
    ASSERT_EQ(::write(clients[i].get(), &byte, 1), 1);
    char got = 0;
    pollfd ready{accepted[i].get(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 10'000), 1);
    ASSERT_EQ(::recv(accepted[i].get(), &got, 1, 0), 1);
    EXPECT_EQ(got, byte);
  }
}

// Two rings (two loops) with an accept armed on one listening socket: connections alternate
// between them, each going to the ring that has waited longer.
TEST_F(RingTest, RingsAcceptingOnOneSocketTakeTurns) {
  start(1, 64);
  Ring other;
  ASSERT_EQ(other.init(8, 16).code, 0);
  ASSERT_EQ(other.enable().code, 0);
  ListenResult listening = openListener("127.0.0.1:0");
  ASSERT_TRUE(listening.fd.isOpen()) << listening.error;
  Ring* rings[] = {&ring, &other};
  for (Ring* r : rings) {
    ASSERT_EQ(r->accept(listening.fd.get(), kAccept).code, 0);
    ASSERT_EQ(r->submit().code, 0);
  }
  std::vector<Fd> clients, accepted;
  for (int i = 0; i < 6; ++i) {
    clients.emplace_back(connectTo(listening.port));
    Ring& expected = *rings[i % 2];
    Ring& idle = *rings[(i + 1) % 2];
    Completion c;
    std::size_t got = 0;
    for (const auto giveUp = Clock::now() + kPatience; got == 0 && Clock::now() < giveUp;) {
      ASSERT_EQ(expected.submitAndWait(10ms).code, 0);
      got = expected.takeCompletions({&c, 1});
    }
    ASSERT_EQ(got, 1u) << "connection " << i;
    ASSERT_GE(c.result, 0) << std::strerror(-c.result);
    accepted.emplace_back(c.result);
    ASSERT_EQ(idle.submitAndWait(0ns).code, 0);
    EXPECT_EQ(idle.takeCompletions({&c, 1}), 0u) << "connection " << i;
    ASSERT_EQ(expected.accept(listening.fd.get(), kAccept).code, 0);
    ASSERT_EQ(expected.submit().code, 0);
  }
}

TEST_F(RingTest, AFullQueueIsSubmittedNotOverwritten) {
  // Four entries, ten requests: queueing must submit when the queue is full, and lose none.
  Ring small;
  ASSERT_EQ(small.init(4, 16).code, 0);
  ASSERT_EQ(small.enable().code, 0);
  for (std::uint64_t i = 0; i < 10; ++i) ASSERT_EQ(small.cancel(1000 + i, i).code, 0) << i;
  std::vector<bool> seen(10);
  const auto giveUp = Clock::now() + kPatience;
  for (std::size_t n = 0; n < 10 && Clock::now() < giveUp;) {
    ASSERT_EQ(small.submitAndWait(100ms).code, 0);
    Completion batch[16];
    for (std::size_t i = 0, got = small.takeCompletions(batch); i < got; ++i, ++n) {
      EXPECT_EQ(batch[i].result, -ENOENT);
      seen.at(batch[i].userData) = true;
    }
  }
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "request " << i;
}

TEST_F(RingTest, AnotherThreadWakesTheWaitThroughAnEventfd) {
  start(1, 64);
  const Fd wakeup(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  ASSERT_TRUE(wakeup.isOpen());
  ASSERT_EQ(ring.pollMultishot(wakeup.get(), POLLIN, kWakeup).code, 0);
  // Twice: the poll stays armed once the owner has reset the eventfd.
  for (int round = 0; round < 2; ++round) {
    std::thread waker([&] {
      std::this_thread::sleep_for(20ms);
      const std::uint64_t one = 1;
      EXPECT_EQ(::write(wakeup.get(), &one, sizeof one), 8);
    });
    // Waits without limit: only the wakeup can end it.
    ASSERT_EQ(ring.submitAndWait(-1ns).code, 0);
    waker.join();
    Completion c;
    ASSERT_EQ(ring.takeCompletions({&c, 1}), 1u);
    EXPECT_EQ(c.userData, kWakeup);
    EXPECT_TRUE(c.hasMore());
    std::uint64_t count = 0;
    EXPECT_EQ(::read(wakeup.get(), &count, sizeof count), 8);
  }
}

}  // namespace
}  // namespace http
