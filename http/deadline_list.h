// Deadlines of one loop's connections, kept sorted in an intrusive doubly linked list. Every
// duration is the same constant, so arming almost always appends at the tail: O(1). An earlier
// deadline (a write limit counted from a header that ended a while ago) walks back from the tail.
#pragma once

#include <chrono>

namespace http {

using Clock = std::chrono::steady_clock;

class DeadlineList;

// The links a list member carries; the list never owns its members. `list` says which list holds
// it, so a member is on at most one list and leaves the old one when armed on another.
struct DeadlineLink {
  DeadlineLink* prev = nullptr;
  DeadlineLink* next = nullptr;
  DeadlineList* list = nullptr;
  Clock::time_point deadline{};
};

class DeadlineList {
 public:
  bool empty() const noexcept { return head_ == nullptr; }
  DeadlineLink* front() const noexcept { return head_; }

  void arm(DeadlineLink& link, Clock::time_point deadline) noexcept {
    if (link.list == this && link.deadline == deadline) return;
    if (link.list != nullptr) link.list->unlink(link);
    link.deadline = deadline;
    DeadlineLink* after = tail_;
    while (after != nullptr && after->deadline > deadline) after = after->prev;
    link.prev = after;
    link.next = after ? after->next : head_;
    if (link.next)
      link.next->prev = &link;
    else
      tail_ = &link;
    if (after)
      after->next = &link;
    else
      head_ = &link;
    link.list = this;
  }

  // Takes the link off whichever list holds it.
  static void remove(DeadlineLink& link) noexcept {
    if (link.list != nullptr) link.list->unlink(link);
  }

  void unlink(DeadlineLink& link) noexcept {
    if (link.list != this) return;
    if (link.prev)
      link.prev->next = link.next;
    else
      head_ = link.next;
    if (link.next)
      link.next->prev = link.prev;
    else
      tail_ = link.prev;
    link.prev = link.next = nullptr;
    link.list = nullptr;
  }

 private:
  DeadlineLink* head_ = nullptr;
  DeadlineLink* tail_ = nullptr;
};

}  // namespace http
