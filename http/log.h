// Line logger: "YYYY/MM/DD hh:mm:ss message" in local time, one write per line under a lock.
// Logging never ends the process, except through the fatal form.
#pragma once

#include <mutex>
#include <string_view>

#include "http/sys_error.h"

namespace http {

class Logger {
 public:
  // Ignores SIGPIPE for the whole process: a write to a pipe has no per-call way to refuse the
  // signal, and a reader of the log that went away must not end the server.
  explicit Logger(int fd) noexcept;

  // Writes one whole line; adds the newline only when the message lacks one. A line that cannot
  // be written (the reader has gone, the descriptor is closed) is dropped.
  void print(std::string_view message) noexcept;
  // Writes the line, then ends the process with status 1.
  [[noreturn]] void fatal(std::string_view message) noexcept;

 private:
  int fd_;
  std::mutex mutex_;
};

// Formats the prefix for a local time: "2026/12/16 01:36:36 " (20 bytes).
void formatLogPrefix(long long epochSeconds, char out[20]) noexcept;

}  // namespace http
