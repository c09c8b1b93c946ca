// The small pieces: log line prefix and whole-line writes, accept back-off, CPU quota parsing,
// and the deadline list's ordering.
#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "http/accept_backoff.h"
#include "http/cpu_count.h"
#include "http/deadline_list.h"
#include "http/log.h"

namespace http {
namespace {

TEST(LogLine, PrefixIsLocalDateAndTime) {
  setenv("TZ", "UTC", 1);
  tzset();
  char prefix[20];
  formatLogPrefix(951825605, prefix);  // 2000-02-29 12:00:05 UTC
  EXPECT_EQ(std::string_view(prefix, 20), "2000/02/29 12:00:05 ");
  setenv("TZ", "UTC-2", 1);  // two hours east
  tzset();
  formatLogPrefix(951825605, prefix);
  EXPECT_EQ(std::string_view(prefix, 20), "2000/02/29 14:00:05 ");
  unsetenv("TZ");
  tzset();
}

TEST(LogLine, OneWholeLineAndTheNewlineOnlyWhenMissing) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Logger log(fds[1]);
  log.print("Starting Server");
  log.print("already ended\n");
  close(fds[1]);
  std::string got;
  char buffer[256];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  ASSERT_EQ(got.size(), 2 * 20 + std::string("Starting Server\nalready ended\n").size()) << got;
  EXPECT_EQ(got.substr(20, 16), "Starting Server\n");
  EXPECT_EQ(got.substr(56), "already ended\n");
  EXPECT_EQ(got[4], '/');
  EXPECT_EQ(got[13], ':');
}

// The reader of standard error may go away at any time: the line is lost, the process is not.
TEST(LogLine, ReaderGoneDropsTheLineAndTheProcessGoesOn) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  Logger log(fds[1]);
  log.print("nobody reads this");
  log.print("nor this");
  close(fds[1]);
  SUCCEED();  // still here: SIGPIPE did not end the test
}

TEST(AcceptBackoff, DoublesFromFiveMillisecondsUpToOneSecondAndResets) {
  using namespace std::chrono_literals;
  AcceptBackoff backoff;
  Clock::time_point now{};
  std::string seen;
  for (int i = 0; i < 10; ++i) {
    const auto delay = backoff.fail(now);
    seen += formatDelay(delay) + " ";
    EXPECT_TRUE(backoff.isPaused(now + delay - 1ms));
    now += delay;
    EXPECT_FALSE(backoff.isPaused(now));
  }
  EXPECT_EQ(seen, "5ms 10ms 20ms 40ms 80ms 160ms 320ms 640ms 1s 1s ");
  backoff.succeed();
  EXPECT_EQ(formatDelay(backoff.fail(now)), "5ms");
}

// Two loops that fail during one pause: the second only waits, and the sequence goes on as one.
TEST(AcceptBackoff, AFailureDuringAPauseOnlyWaits) {
  using namespace std::chrono_literals;
  AcceptBackoff backoff;
  const Clock::time_point t0{};
  EXPECT_EQ(backoff.fail(t0), 5ms);
  EXPECT_EQ(backoff.fail(t0 + 2ms), 0ms);  // another loop, still inside the pause
  EXPECT_EQ(backoff.resumeAt(), t0 + 5ms);
  EXPECT_EQ(backoff.fail(t0 + 5ms), 10ms);
}

TEST(CpuCount, QuotaRoundsUpAndMaxMeansNone) {
  EXPECT_EQ(cpusFromQuota("max 100000\n"), std::nullopt);
  EXPECT_EQ(cpusFromQuota("150000 100000\n"), 2u);
  EXPECT_EQ(cpusFromQuota("100000 100000"), 1u);
  EXPECT_EQ(cpusFromQuota("50000 100000"), 1u);
  EXPECT_EQ(cpusFromQuota("garbage"), std::nullopt);
  EXPECT_GE(usableCpuCount(), 1u);
}

TEST(DeadlineList, StaysSortedWhenArmedOutOfOrderAndRearmed) {
  using namespace std::chrono_literals;
  const Clock::time_point t0{};
  DeadlineLink a, b, c, d;
  DeadlineList list;
  list.arm(a, t0 + 3s);
  list.arm(b, t0 + 4s);
  list.arm(c, t0 + 1s);  // earlier than all: walks back to the head
  list.arm(d, t0 + 3s);  // equal deadlines keep their arming order
  list.arm(b, t0 + 2s);  // re-arming moves it
  std::string order;
  for (DeadlineLink* l = list.front(); l != nullptr; l = l->next) {
    order += l == &a ? 'a' : l == &b ? 'b' : l == &c ? 'c' : 'd';
  }
  EXPECT_EQ(order, "cbad");
  list.unlink(c);
  list.unlink(d);
  EXPECT_EQ(list.front(), &b);
  EXPECT_EQ(b.next, &a);
  EXPECT_EQ(a.next, nullptr);
  list.unlink(a);
  list.unlink(b);
  EXPECT_TRUE(list.empty());
}

TEST(DeadlineList, ALinkIsOnOneListAtATime) {
  using namespace std::chrono_literals;
  const Clock::time_point t0{};
  DeadlineLink a, b;
  DeadlineList timeouts, lingers;
  timeouts.arm(a, t0 + 3s);
  timeouts.arm(b, t0 + 4s);
  lingers.arm(a, t0 + 1s);  // moves: the first list no longer holds it
  EXPECT_EQ(timeouts.front(), &b);
  EXPECT_EQ(b.prev, nullptr);
  EXPECT_EQ(a.list, &lingers);
  timeouts.unlink(a);  // not on this list: nothing changes
  EXPECT_EQ(lingers.front(), &a);
  DeadlineList::remove(a);
  DeadlineList::remove(b);
  EXPECT_TRUE(timeouts.empty());
  EXPECT_TRUE(lingers.empty());
  EXPECT_EQ(a.list, nullptr);
}

}  // namespace
}  // namespace http
