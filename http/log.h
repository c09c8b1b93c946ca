// Line logger: "YYYY/MM/DD hh:mm:ss message" in local time, one write per line under a lock.
#pragma once

#include <mutex>
#include <string_view>

namespace http {

// A failed system call: the operation's name and its errno, kept together so the line that
// reports it says what failed.
struct SysError {
  const char* op = "";
  int code = 0;
};

class Logger {
 public:
  explicit Logger(int fd) noexcept : fd_(fd) {}

  // Writes one whole line; adds the newline only when the message lacks one.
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
