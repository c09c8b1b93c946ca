// The signal queue: a handler that may only use async-signal-safe calls stores the signal in a
// one-slot atomic and wakes the waiter through a pipe.
#include "http/process/signal_queue.h"

#include <atomic>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace http {
namespace {

// A signal handler has no argument to carry its queue, so the one queue's slot and pipe live
// here. Both are lock-free and written only by the handler and the waiter.
std::atomic<int> queuedSignal{0};
std::atomic<int> wakeFd{-1};

void onSignal(int signo) {
  const int savedErrno = errno;
  int empty = 0;
  if (queuedSignal.compare_exchange_strong(empty, signo)) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd.load(), &byte, 1);
  }
  errno = savedErrno;
}

}  // namespace

SignalQueue::SignalQueue(std::initializer_list<int> signals) noexcept {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    readEnd_.reset(fds[0]);
    writeEnd_.reset(fds[1]);
    wakeFd.store(fds[1]);
  }
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signo : signals) ::sigaction(signo, &action, nullptr);
}

int SignalQueue::wait() noexcept {
  for (;;) {
    if (const int signo = queuedSignal.exchange(0); signo != 0) return signo;
    pollfd readable{readEnd_.get(), POLLIN, 0};
    ::poll(&readable, 1, -1);
    char drain[16];
    while (::read(readEnd_.get(), drain, sizeof drain) > 0) {
    }
  }
}

}  // namespace http
