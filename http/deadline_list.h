// Deadlines of one loop's connections, kept sorted in an intrusive doubly linked list of pool
// indices. Every duration is the same constant, so arming almost always appends at the tail:
// O(1). An earlier deadline (a write limit counted from a header that ended a while ago) walks
// back from the tail. The pool that holds the links is the caller's.
#pragma once

#include <chrono>
#include <cstdint>

namespace http {

using Clock = std::chrono::steady_clock;

// A member's index in its pool: a connection's id in its loop.
using LinkId = std::uint32_t;
inline constexpr LinkId kNoLink = ~LinkId{0};

// A moment to the millisecond on a 32-bit count that wraps every 49.7 days. Two ticks compare by
// their signed difference, which is right while they are less than 24.8 days apart: a loop keeps
// every deadline it holds within kFarthestTick of its clock.
using Tick = std::uint32_t;
inline constexpr std::int64_t kFarthestTick = std::int64_t{1} << 30;  // 12.4 days, in milliseconds

inline Tick tickOf(Clock::time_point t) noexcept {
  return static_cast<Tick>(std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count());
}
// A limit in ticks, no longer than any deadline may lie ahead.
inline Tick limitTicks(Clock::duration limit) noexcept {
  const auto millis = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
  return static_cast<Tick>(millis < 0 ? 0 : millis > kFarthestTick ? kFarthestTick : millis);
}
// Milliseconds from `from` to `to`: negative when `to` is earlier.
inline std::int32_t ticksBetween(Tick from, Tick to) noexcept { return static_cast<std::int32_t>(to - from); }

// The links a list member carries; the list never owns its members. `list` is the tag of the list
// that holds it (0: none), so a member is on at most one list; the owner of the lists moves it.
struct DeadlineLink {
  LinkId prev = kNoLink;
  LinkId next = kNoLink;
  Tick deadline = 0;
  std::uint8_t list = 0;
};

class DeadlineList {
 public:
  explicit DeadlineList(std::uint8_t tag) noexcept : tag_(tag) {}
  std::uint8_t tag() const noexcept { return tag_; }
  bool empty() const noexcept { return head_ == kNoLink; }
  LinkId front() const noexcept { return head_; }

  // `links(id)` is member `id`'s DeadlineLink. The member is on this list or on none.
  template <class Links>
  void arm(Links&& links, LinkId id, Tick deadline) noexcept {
    DeadlineLink& link = links(id);
    if (link.list == tag_ && link.deadline == deadline) return;
    unlink(links, id);
    link.deadline = deadline;
    LinkId after = tail_;
    while (after != kNoLink && ticksBetween(deadline, links(after).deadline) > 0) after = links(after).prev;
    link.prev = after;
    link.next = after != kNoLink ? links(after).next : head_;
    if (link.next != kNoLink)
      links(link.next).prev = id;
    else
      tail_ = id;
    if (after != kNoLink)
      links(after).next = id;
    else
      head_ = id;
    link.list = tag_;
  }

  // Takes the member off this list; one on another list or none is left as it is.
  template <class Links>
  void unlink(Links&& links, LinkId id) noexcept {
    DeadlineLink& link = links(id);
    if (link.list != tag_) return;
    if (link.prev != kNoLink)
      links(link.prev).next = link.next;
    else
      head_ = link.next;
    if (link.next != kNoLink)
      links(link.next).prev = link.prev;
    else
      tail_ = link.prev;
    link.prev = link.next = kNoLink;
    link.list = 0;
  }

 private:
  LinkId head_ = kNoLink;
  LinkId tail_ = kNoLink;
  std::uint8_t tag_;
};

}  // namespace http
