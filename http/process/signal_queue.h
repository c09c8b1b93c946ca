// Delivery of operating-system signals into a bounded queue of capacity one. From subscription on,
// the subscribed signals no longer end the process; a delivery that finds the queue full is dropped.
#pragma once

#include <initializer_list>

#include "http/fd.h"

namespace http {

class SignalQueue {
 public:
  // Subscribes to the signals; the subscription is never withdrawn. One queue per process.
  explicit SignalQueue(std::initializer_list<int> signals) noexcept;
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  // Blocks until a signal is queued and takes it; returns its number.
  int wait() noexcept;

 private:
  Fd readEnd_;
  Fd writeEnd_;
};

}  // namespace http
