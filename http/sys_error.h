// What every layer reports a failed system call with.
#pragma once

namespace http {

// A failed system call: the operation's name and its errno, kept together so the line that
// reports it says what failed.
struct SysError {
  const char* op = "";
  int code = 0;
};

}  // namespace http
