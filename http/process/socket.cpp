// Opens listening sockets with the options every accepted connection inherits.
#include "http/process/socket.h"

#include <cerrno>
#include <charconv>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

namespace http {
namespace {

// Linux truncates this to net.core.somaxconn: ask for as much as the host allows.
constexpr int kListenBacklog = 65535;

struct Endpoint {
  sockaddr_storage addr{};
  socklen_t length = 0;
  bool anyAddress = false;
};

bool parseEndpoint(std::string_view address, int family, Endpoint& out) noexcept {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = address.substr(0, colon);
  const std::string_view portText = address.substr(colon + 1);
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc{} || end != portText.data() + portText.size() || port > 65535) return false;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  char hostText[INET6_ADDRSTRLEN] = {};
  if (host.size() >= sizeof hostText) return false;
  std::memcpy(hostText, host.data(), host.size());
  out.anyAddress = host.empty();
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&out.addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<std::uint16_t>(port));
    a->sin6_addr = in6addr_any;
    if (!out.anyAddress && inet_pton(AF_INET6, hostText, &a->sin6_addr) != 1) return false;
    out.length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&out.addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<std::uint16_t>(port));
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    if (!out.anyAddress && inet_pton(AF_INET, hostText, &a->sin_addr) != 1) return false;
    out.length = sizeof *a;
  }
  return true;
}

int boundPort(int fd) noexcept {
  sockaddr_storage addr{};
  socklen_t length = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) return 0;
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

std::string failure(std::string_view address, const char* op, int code) {
  std::string text = "listen tcp ";
  text.append(address).append(": ").append(op).append(": ").append(std::strerror(code));
  return text;
}

// Options set here are copied to every socket accept() returns, so no per-connection call is needed.
bool setListenerOptions(int fd, const char*& failedOp) noexcept {
  const int on = 1, keepAlive = kKeepAliveSeconds;
  struct Option {
    int level, name;
    const int* value;
    const char* op;
  };
  const Option options[] = {
      {SOL_SOCKET, SO_REUSEADDR, &on, "setsockopt SO_REUSEADDR"},
      {SOL_SOCKET, SO_KEEPALIVE, &on, "setsockopt SO_KEEPALIVE"},
      {IPPROTO_TCP, TCP_KEEPIDLE, &keepAlive, "setsockopt TCP_KEEPIDLE"},
      {IPPROTO_TCP, TCP_KEEPINTVL, &keepAlive, "setsockopt TCP_KEEPINTVL"},
      {IPPROTO_TCP, TCP_NODELAY, &on, "setsockopt TCP_NODELAY"},
  };
  for (const Option& o : options) {
    if (setsockopt(fd, o.level, o.name, o.value, sizeof(int)) != 0) {
      failedOp = o.op;
      return false;
    }
  }
  return true;
}

}  // namespace

ListenResult bindListener(std::string_view address, BindOptions how) noexcept {
  ListenResult result;
  try {
    for (const int family : {AF_INET6, AF_INET}) {
      if (how.family != AF_UNSPEC && how.family != family) continue;
      Endpoint endpoint;
      if (!parseEndpoint(address, family, endpoint)) {
        if (family == AF_INET6) continue;  // an IPv4 literal
        result.error = failure(address, "parse", EINVAL);
        return result;
      }
      if (how.port >= 0) {
        const auto port = htons(static_cast<std::uint16_t>(how.port));
        if (family == AF_INET6)
          reinterpret_cast<sockaddr_in6*>(&endpoint.addr)->sin6_port = port;
        else
          reinterpret_cast<sockaddr_in*>(&endpoint.addr)->sin_port = port;
      }
      Fd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      if (!fd.isOpen()) {
        // No IPv6 on this host: fall back to IPv4 for "every local address".
        if (family == AF_INET6 && endpoint.anyAddress && errno == EAFNOSUPPORT) continue;
        result.error = failure(address, "socket", errno);
        return result;
      }
      const char* failedOp = nullptr;
      if (!setListenerOptions(fd.get(), failedOp)) {
        result.error = failure(address, failedOp, errno);
        return result;
      }
      const int on = 1;
      if (how.joinsGroup && setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
        result.error = failure(address, "setsockopt SO_REUSEPORT", errno);
        return result;
      }
      if (family == AF_INET6) {
        const int off = 0;  // accept IPv4 too, as mapped addresses
        setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      }
      if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&endpoint.addr), endpoint.length) != 0) {
        const int code = errno;
        if (family == AF_INET6 && endpoint.anyAddress && code == EADDRNOTAVAIL) continue;
        result.error = failure(address, "bind", code);
        return result;
      }
      result.port = boundPort(fd.get());
      result.fd = std::move(fd);
      return result;
    }
    result.error = failure(address, "socket", EAFNOSUPPORT);
  } catch (...) {
    result.error = "listen tcp: out of memory";
  }
  return result;
}

std::string startListening(int fd, std::string_view address) {
  if (::listen(fd, kListenBacklog) != 0) return failure(address, "listen", errno);
  // Accepted sockets start with delayed acknowledgements, so a request that arrives whole is
  // acknowledged by its answer instead of by a bare ACK segment first: one segment fewer per
  // exchange. A request still arriving is acknowledged once the delay (some tens of ms) ends,
  // and the kernel then acknowledges at once again. Set after listen(), which resets this
  // state; a refusal only costs that segment.
  const int off = 0;
  setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &off, sizeof off);
  return {};
}

ListenResult openListener(std::string_view address) noexcept {
  ListenResult result = bindListener(address, {});
  if (!result.fd.isOpen()) return result;
  try {
    result.error = startListening(result.fd.get(), address);
  } catch (...) {
    result.error = "listen tcp: out of memory";
  }
  if (!result.error.empty()) result.fd.reset();
  return result;
}

void raiseOpenFilesLimit() noexcept {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace http
