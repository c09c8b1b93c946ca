// The small pieces: log line prefix and whole-line writes, accept back-off, CPU quota parsing,
// and the deadline list's ordering.
#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "http/log.h"
#include "http/process/cpu_count.h"
#include "http/serve/accept_backoff.h"
#include "http/serve/deadline_list.h"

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
  backoff.succeed(now);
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

// An accept that succeeded in one loop before another loop's failure, reported after it: it is
// seen while accepting is paused and must not start the sequence again.
TEST(AcceptBackoff, ASuccessSeenDuringThePauseKeepsTheSequence) {
  using namespace std::chrono_literals;
  AcceptBackoff backoff;
  const Clock::time_point t0{};
  EXPECT_EQ(backoff.fail(t0), 5ms);
  backoff.succeed(t0 + 1ms);
  EXPECT_EQ(backoff.fail(t0 + 5ms), 10ms);
  backoff.succeed(t0 + 16ms);  // after the pause: the shortage is over
  EXPECT_EQ(backoff.fail(t0 + 16ms), 5ms);
}

TEST(CpuCount, QuotaRoundsUpAndMaxMeansNone) {
  EXPECT_EQ(cpusFromQuota("max 100000\n"), std::nullopt);
  EXPECT_EQ(cpusFromQuota("150000 100000\n"), 2u);
  EXPECT_EQ(cpusFromQuota("100000 100000"), 1u);
  EXPECT_EQ(cpusFromQuota("50000 100000"), 1u);
  EXPECT_EQ(cpusFromQuota("garbage"), std::nullopt);
  EXPECT_GE(usableCpuCount(), 1u);
}

// Four members in a pool of links, as a loop keeps its connections.
struct LinkPool {
  DeadlineLink link[4];
  auto links() {
    return [this](LinkId id) -> DeadlineLink& { return link[id]; };
  }
  std::string order(const DeadlineList& list) {
    std::string out;
    for (LinkId id = list.front(); id != kNoLink; id = link[id].next) out += static_cast<char>('a' + id);
    return out;
  }
};

TEST(DeadlineList, StaysSortedWhenArmedOutOfOrderAndRearmed) {
  enum : LinkId { a, b, c, d };
  LinkPool pool;
  DeadlineList list(1);
  const Tick t0 = 1'000;
  list.arm(pool.links(), a, t0 + 3);
  list.arm(pool.links(), b, t0 + 4);
  list.arm(pool.links(), c, t0 + 1);  // earlier than all: walks back to the head
  list.arm(pool.links(), d, t0 + 3);  // equal deadlines keep their arming order
  list.arm(pool.links(), b, t0 + 2);  // re-arming moves it
  EXPECT_EQ(pool.order(list), "cbad");
  list.unlink(pool.links(), c);
  list.unlink(pool.links(), d);
  EXPECT_EQ(list.front(), b);
  EXPECT_EQ(pool.link[b].next, a);
  EXPECT_EQ(pool.link[a].next, kNoLink);
  list.unlink(pool.links(), a);
  list.unlink(pool.links(), b);
  EXPECT_TRUE(list.empty());
}

TEST(DeadlineList, ALinkIsOnOneListAtATime) {
  enum : LinkId { a, b };
  LinkPool pool;
  DeadlineList timeouts(1), lingers(2);
  timeouts.arm(pool.links(), a, 3);
  timeouts.arm(pool.links(), b, 4);
  timeouts.unlink(pool.links(), a);
  lingers.arm(pool.links(), a, 1);
  EXPECT_EQ(timeouts.front(), b);
  EXPECT_EQ(pool.link[b].prev, kNoLink);
  EXPECT_EQ(pool.link[a].list, lingers.tag());
  timeouts.unlink(pool.links(), a);  // not on this list: nothing changes
  EXPECT_EQ(lingers.front(), a);
  lingers.unlink(pool.links(), a);
  timeouts.unlink(pool.links(), b);
  EXPECT_TRUE(timeouts.empty());
  EXPECT_TRUE(lingers.empty());
  EXPECT_EQ(pool.link[a].list, 0);
}

// Ticks wrap every 49.7 days: deadlines on both sides of the wrap stay in order, and one due just
// after the wrap is neither due before it nor missed after it.
TEST(DeadlineList, OrdersAndComparesAcrossTheTickWrap) {
  enum : LinkId { a, b, c };
  LinkPool pool;
  DeadlineList list(1);
  const Tick beforeWrap = UINT32_MAX - 1;
  list.arm(pool.links(), a, beforeWrap + 3);  // 1, after the wrap
  list.arm(pool.links(), b, beforeWrap);
  list.arm(pool.links(), c, beforeWrap + 1);  // the last tick before the wrap
  EXPECT_EQ(pool.order(list), "bca");
  EXPECT_GT(ticksBetween(beforeWrap + 2, pool.link[a].deadline), 0);  // not yet due at 0
  EXPECT_EQ(ticksBetween(beforeWrap + 3, pool.link[a].deadline), 0);  // due at 1
  EXPECT_LT(ticksBetween(beforeWrap + 4, pool.link[a].deadline), 0);
  // The tick of a moment is its millisecond: a deadline is due from its millisecond's start.
  const Clock::time_point t{std::chrono::nanoseconds(5'999'999)};
  EXPECT_EQ(tickOf(t), 5u);
  EXPECT_EQ(tickOf(t + std::chrono::nanoseconds(1)), 6u);
  EXPECT_EQ(tickOf(t + std::chrono::hours(24 * 50)), static_cast<Tick>(5 + 4'320'000'000));
}

}  // namespace
}  // namespace http
