// The epoll engine: edge-triggered readiness, with the reads, sends and accepts done here, so the
// loop sees the same events as with io_uring. One read per connection per pass: a connection
// whose socket still has bytes is served again in the next pass, after every other ready one. A
// send the socket takes whole ends at once; only an unsent tail's end comes as an event.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include <sys/epoll.h>

#include "http/engine/engine.h"
#include "http/fd.h"
#include "http/sys_error.h"

namespace http {

class EpollEngine final : public Engine {
 public:
  // It sends from the caller's batch, which keeps its room between turns for that.
  explicit EpollEngine(int wakeupFd) noexcept
      : Engine({.queuesSends = false, .releasesLater = false, .batchKept = kBatchKept}), wakeupFd_(wakeupFd) {}
  ~EpollEngine() override;
  EpollEngine(const EpollEngine&) = delete;
  EpollEngine& operator=(const EpollEngine&) = delete;
  SysError init() noexcept;

  EngineKind kind() const noexcept override { return EngineKind::Epoll; }
  bool reserve(std::size_t count) noexcept override;
  bool listen(int listenFd) noexcept override;
  void stopListening() noexcept override;
  bool open(ConnId id, int fd) noexcept override;
  void receive(ConnId id, Receive how) noexcept override;
  SendReport send(ConnId id, std::string& batch, AfterSend then, Receive how) noexcept override;
  void shutdownWrite(ConnId id) noexcept override;
  void acknowledgeNow(ConnId id) noexcept override;
  bool close(ConnId id) noexcept override;
  std::size_t heldBytes(ConnId id) const noexcept override;
  bool sendQueued(ConnId) const noexcept override { return false; }
  void wait(int timeoutMillis) noexcept override;
  bool next(IoEvent& event) noexcept override;

 private:
  // Answer bytes the socket has not taken yet.
  struct Tail {
    std::string bytes;
    std::size_t from = 0;
    bool last = false;  // the sending side ends once it has left
  };
  // One per pooled connection, open or not: kept to 16 bytes.
  struct Slot {
    std::unique_ptr<Tail> tail;
    int fd = -1;
    bool readable : 1 = false;        // readiness seen and not yet read to exhaustion
    bool peerEnded : 1 = false;       // the peer ended its side: read on to the end, no report follows
    bool writable : 1 = false;        // room seen since the last send that filled the socket
    bool watchingWrites : 1 = false;  // registered for write readiness (kept once set: edge-triggered)
    bool queued : 1 = false;          // on ready_ or later_
    bool writeShut : 1 = false;       // the sending side has ended
    bool watched : 1 = false;         // in the epoll set
    bool watchRefused : 1 = false;    // epoll refused it: its connection ends
    Receive want = Receive::None;
    std::uint8_t readPass = 0;  // the pass of its last read
  };
  static_assert(sizeof(Slot) <= 16);
  enum class Step : std::uint8_t { Event, Done, Later };

  void schedule(ConnId id) noexcept;
  Step service(ConnId id, Slot& s, IoEvent& event) noexcept;
  Step read(ConnId id, Slot& s, IoEvent& event) noexcept;
  [[gnu::noinline]] SendReport holdTail(ConnId id, std::string& batch, std::size_t sent, bool last) noexcept;
  bool acceptOne(IoEvent& event) noexcept;
  void watchOpened() noexcept;
  bool watch(ConnId id, Slot& s) noexcept;

  static constexpr std::size_t kBatchKept = 64 * 1024;

  int wakeupFd_;
  // The receive buffer every read goes to: Bytes spans point into it. Untouched until a read.
  std::unique_ptr<char[]> inputBuffer_;
  std::span<char> input_;
  Fd epoll_;
  int listenFd_ = -1;
  bool listening_ = false;
  bool acceptReady_ = false;
  bool wakeupReady_ = false;
  int acceptedThisPass_ = 0;
  std::uint8_t pass_ = 0;
  std::vector<Slot> slots_;
  std::vector<ConnId> ready_;   // connections to serve in this pass
  std::vector<ConnId> later_;   // connections that had their read in this pass
  std::vector<ConnId> opened_;  // connections opened since the last wait, not yet watched
  std::size_t cursor_ = 0;      // into ready_
  static constexpr int kMaxEvents = 256;
  epoll_event events_[kMaxEvents];
};

}  // namespace http
