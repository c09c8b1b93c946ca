// Deadlines of one loop's connections, kept sorted in an intrusive doubly linked list of pool
// indices. Every duration is the same constant, so arming almost always appends at the tail:
// O(1). An earlier deadline (a write limit counted from a header that ended a while ago) walks
// back from the tail. The pool that holds the links is the caller's.
#pragma once

#include <cstdint>

#include "http/clock.h"

namespace http {

// A member's index in its pool: a connection's id in its loop.
using LinkId = std::uint32_t;
inline constexpr LinkId kNoLink = ~LinkId{0};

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
