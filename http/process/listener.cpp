// Opens the port for the loops: per-loop sockets in an SO_REUSEPORT group behind a plain first
// binding, confirmed by listing the port's listening sockets; one shared socket where that cannot be.
#include "http/process/listener.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/stat.h>

#include "http/process/socket.h"

namespace http {
namespace {

// Room for one batch of the kernel's answers to a listing; it sends as many messages as fit.
constexpr std::size_t kDiagBuffer = 32 * 1024;

std::uint64_t inodeOf(int fd) noexcept {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

bool sameAddress(const inet_diag_msg& m, const sockaddr_storage* sameAs) noexcept {
  static constexpr std::uint32_t kWildcard[4] = {};
  const std::size_t size = m.idiag_family == AF_INET6 ? 16 : 4;
  if (std::memcmp(m.id.idiag_src, kWildcard, size) == 0 || sameAs == nullptr) return true;
  if (m.idiag_family != sameAs->ss_family) return false;
  if (m.idiag_family == AF_INET6)
    return std::memcmp(m.id.idiag_src, &reinterpret_cast<const sockaddr_in6*>(sameAs)->sin6_addr, 16) == 0;
  return std::memcmp(m.id.idiag_src, &reinterpret_cast<const sockaddr_in*>(sameAs)->sin_addr, 4) == 0;
}

// One family's listening TCP sockets, as a dump over NETLINK_SOCK_DIAG.
bool listFamily(int family, int port, const sockaddr_storage* sameAs, std::vector<std::uint64_t>& inodes) {
  const Fd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag.isOpen()) return false;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = static_cast<std::uint8_t>(family);
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = 1u << TCP_LISTEN;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.get(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) return false;
  std::vector<std::uint64_t> space(kDiagBuffer / sizeof(std::uint64_t));  // aligned for the headers
  char* const buffer = reinterpret_cast<char*>(space.data());
  for (;;) {
    const ssize_t got = ::recv(diag.get(), buffer, kDiagBuffer, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) {
      errno = EPROTO;
      return false;
    }
    auto left = static_cast<int>(got);
    // The kernel's walking macros compare the message's unsigned length with the signed count.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        errno = e->error < 0 ? -e->error : EPROTO;
        return false;
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (ntohs(m->id.idiag_sport) == port && sameAddress(*m, sameAs)) inodes.push_back(m->idiag_inode);
    }
#pragma GCC diagnostic pop
  }
}

// The first binding listens, for every loop.
Listeners alone(Listeners open, std::string_view address) {
  open.sockets.clear();
  open.error = startListening(open.guard.get(), address);
  if (open.error.empty()) open.sockets.push_back(std::move(open.guard));
  return open;
}

// Each loop's own socket in the port's group, all listening; the error on failure.
std::string openGroup(Listeners& open, std::string_view address, unsigned loops, int family) {
  for (unsigned i = 0; i < loops; ++i) {
    ListenResult bound = bindListener(address, {open.port, family, true});
    if (!bound.fd.isOpen()) return bound.error;
    open.sockets.push_back(std::move(bound.fd));
  }
  for (const Fd& fd : open.sockets) {
    if (std::string error = startListening(fd.get(), address); !error.empty()) return error;
  }
  return {};
}

std::string portInUse(std::string_view address) {
  std::string text = "listen tcp ";
  text.append(address).append(": bind: ").append(std::strerror(EADDRINUSE));
  return text;
}

}  // namespace

bool listeningInodes(int port, const sockaddr_storage* sameAs, std::vector<std::uint64_t>& inodes) noexcept {
  try {
    return listFamily(AF_INET, port, sameAs, inodes) && listFamily(AF_INET6, port, sameAs, inodes);
  } catch (...) {
    errno = ENOMEM;
    return false;
  }
}

Listeners openListeners(std::string_view address, unsigned loops) noexcept {
  Listeners open;
  try {
    ListenResult first = bindListener(address, {});
    if (!first.fd.isOpen()) {
      open.error = std::move(first.error);
      return open;
    }
    open.guard = std::move(first.fd);
    open.port = first.port;
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    std::vector<std::uint64_t> listening;
    // Where the kernel cannot list the port's sockets, nobody could be told from the loops.
    if (loops < 2 || ::getsockname(open.guard.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0 ||
        !listeningInodes(open.port, &bound, listening)) {
      return alone(std::move(open), address);
    }
    if (std::string error = openGroup(open, address, loops, bound.ss_family); !error.empty()) {
      open.sockets.clear();
      open.guard.reset();
      open.error = std::move(error);
      return open;
    }
    listening.clear();
    if (!listeningInodes(open.port, &bound, listening)) {
      // It answered a moment ago. A group nobody can vouch for is not served: its sockets close
      // (a connection that raced the start is refused) and the first binding listens alone.
      open.sockets.clear();
      return alone(std::move(open), address);
    }
    std::vector<std::uint64_t> ours;
    for (const Fd& fd : open.sockets) ours.push_back(inodeOf(fd.get()));
    const bool othersJoined = std::any_of(listening.begin(), listening.end(), [&](std::uint64_t inode) {
      return std::find(ours.begin(), ours.end(), inode) == ours.end();
    });
    if (othersJoined) {
      open.sockets.clear();
      open.guard.reset();
      open.error = portInUse(address);
    }
  } catch (...) {
    open.sockets.clear();
    open.guard.reset();
    open.error = "listen tcp: out of memory";
  }
  return open;
}

}  // namespace http
