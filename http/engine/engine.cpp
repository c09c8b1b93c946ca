// The choice of engine: the one place that names the concrete engines.
#include "http/engine/engine.h"

#include <cerrno>

#include "http/engine/epoll_engine.h"
#include "http/engine/uring_engine.h"

namespace http {

std::unique_ptr<Engine> makeEngine(int wakeupFd, SysError& error) noexcept {
  error = {};
  // io_uring where the kernel offers what the engine needs; any failure means epoll, silently.
  try {
    auto uring = std::make_unique<UringEngine>(wakeupFd);
    if (uring->init().code == 0) return uring;
  } catch (...) {
  }
  std::unique_ptr<EpollEngine> epoll;
  try {
    epoll = std::make_unique<EpollEngine>(wakeupFd);
  } catch (...) {
    error = {"allocate epoll engine", ENOMEM};
    return nullptr;
  }
  if (const SysError e = epoll->init(); e.code != 0) {
    error = e;
    return nullptr;
  }
  return epoll;
}

}  // namespace http
