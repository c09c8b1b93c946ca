// Line logger: formats the local-time prefix and writes each line with a single write.
#include "http/log.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <string>

#include <unistd.h>

namespace http {
namespace {

void putTwo(char* out, int value) noexcept {
  out[0] = static_cast<char>('0' + value / 10 % 10);
  out[1] = static_cast<char>('0' + value % 10);
}

void writeAll(int fd, const char* data, std::size_t size) noexcept {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // EPIPE and the like: nowhere left to report it, so the line is dropped
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void formatLogPrefix(long long epochSeconds, char out[20]) noexcept {
  const std::time_t t = static_cast<std::time_t>(epochSeconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  const int year = tm.tm_year + 1900;
  putTwo(out, year / 100);
  putTwo(out + 2, year % 100);
  out[4] = '/';
  putTwo(out + 5, tm.tm_mon + 1);
  out[7] = '/';
  putTwo(out + 8, tm.tm_mday);
  out[10] = ' ';
  putTwo(out + 11, tm.tm_hour);
  out[13] = ':';
  putTwo(out + 14, tm.tm_min);
  out[16] = ':';
  putTwo(out + 17, tm.tm_sec);
  out[19] = ' ';
}

Logger::Logger(int fd) noexcept : fd_(fd) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

void Logger::print(std::string_view message) noexcept {
  char prefix[20];
  formatLogPrefix(static_cast<long long>(std::time(nullptr)), prefix);
  try {
    std::string line(prefix, sizeof prefix);
    line.append(message);
    if (line.back() != '\n') line.push_back('\n');
    const std::lock_guard lock(mutex_);
    writeAll(fd_, line.data(), line.size());
  } catch (...) {
    // Out of memory while logging: drop the line rather than the process.
  }
}

void Logger::fatal(std::string_view message) noexcept {
  print(message);
  std::_Exit(1);
}

}  // namespace http
