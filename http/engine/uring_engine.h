// The io_uring engine: one ring per loop, owned by its thread. An accept on the listening socket,
// armed again after each connection; a multishot poll on the wakeup descriptor; and per
// connection one receive (multishot once it is kept alive) into the loop's buffer ring and at
// most one send in flight.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "http/engine/engine.h"
#include "http/engine/uring.h"
#include "http/fd.h"
#include "http/sys_error.h"

namespace http {

class UringEngine final : public Engine {
 public:
  // It sends from buffers of its own, which the caller's batch changes places with, and queues
  // its requests until the next wait.
  explicit UringEngine(int wakeupFd) noexcept
      : Engine({.queuesSends = true, .releasesLater = true, .batchKept = 0}), wakeupFd_(wakeupFd) {}
  ~UringEngine() override;
  UringEngine(const UringEngine&) = delete;
  UringEngine& operator=(const UringEngine&) = delete;
  // Sets the ring up and enables it: call on the thread that will wait on it. Any failure comes
  // back as the step and its errno; the caller then serves with another engine.
  SysError init() noexcept;

  EngineKind kind() const noexcept override { return EngineKind::Uring; }
  bool reserve(std::size_t count) noexcept override;
  bool listen(int listenFd) noexcept override;
  void stopListening() noexcept override;
  bool open(ConnId id, int fd) noexcept override;
  void receive(ConnId id, Receive how) noexcept override;
  SendEnd send(ConnId id, std::string& batch, AfterSend then) noexcept override;
  void shutdownWrite(ConnId id) noexcept override;
  void acknowledgeNow(ConnId id) noexcept override;
  bool close(ConnId id) noexcept override;
  std::size_t heldBytes(ConnId id) const noexcept override;
  bool sendQueued(ConnId id) const noexcept override;
  void wait(int timeoutMillis) noexcept override;
  // Inline: the loop calls it once per event, and most events come from the batch already taken.
  bool next(IoEvent& event) noexcept override {
    if (lentBuffer_ >= 0) returnLentBuffer();
    while (completionAt_ < completionCount_) {
      if (translate(completions_[completionAt_++], event)) return true;
    }
    return nextAfterBatch(event);
  }

 private:
  // One per pooled connection, open or not: kept to 16 bytes.
  struct Slot {
    std::string* sending = nullptr;  // the batch of the send in flight
    int fd = -1;
    Receive want = Receive::None;
    bool receiving : 1 = false;  // a receive is armed
    bool multishot : 1 = false;  // the receive armed is a multishot one
    bool cancelling : 1 = false;
    bool closed : 1 = false;        // the connection is done; the slot waits for its requests to end
    bool lastSend : 1 = false;      // the send in flight ends the sending side once it has left
    bool writeShut : 1 = false;     // the sending side has ended
    bool heard : 1 = false;         // bytes have arrived since it opened
    std::uint8_t sendQueuedIn = 0;  // the wait that submits the send in flight
  };
  static_assert(sizeof(Slot) <= 16);

  bool nextAfterBatch(IoEvent& event) noexcept;
  bool translate(const Completion& done, IoEvent& event) noexcept;
  bool onReceiveDone(ConnId id, const Completion& done, IoEvent& event) noexcept;
  bool onSendDone(ConnId id, const Completion& done, IoEvent& event) noexcept;
  void syncReceive(ConnId id) noexcept;
  bool isInFlight(const Slot& s) const noexcept { return s.receiving || s.sending != nullptr; }
  bool retireIfDone(ConnId id, IoEvent& event) noexcept;
  void closeDescriptor(Slot& s) noexcept;
  std::string* takeSendBuffer() noexcept;
  void recycleSendBuffer(std::string* buffer) noexcept;
  void armAccept() noexcept;
  void armWakeup() noexcept;
  void returnLentBuffer() noexcept;

  int wakeupFd_;
  // The buffers outlive the ring they are registered with: the ring goes first.
  std::unique_ptr<BufferRing> buffers_;
  std::unique_ptr<Ring> ring_;
  std::vector<Slot> slots_;
  int listenFd_ = -1;
  bool listening_ = false;
  bool acceptArmed_ = false;  // an accept is armed (or its cancel still on its way)
  bool wakeupArmed_ = false;
  bool wakeupDue_ = false;              // report a wakeup without a completion (the poll could not be armed)
  std::uint8_t iteration_ = 0;          // counts waits, so a send can tell whether it has been submitted
  int submitStreak_ = 0;                // waits in a row whose enter succeeded
  std::uint32_t quietSends_ = 0;        // sends queued since the last wait whose end nobody waits for
  int lentBuffer_ = -1;                 // the receive buffer of the last Bytes event, given back at the next call
  std::vector<std::string*> sendFree_;  // batches of finished sends, for reuse
  std::size_t sendFreeBytes_ = 0;
  static constexpr std::size_t kMaxCompletions = 256;
  Completion completions_[kMaxCompletions];
  std::size_t completionCount_ = 0;
  std::size_t completionAt_ = 0;
};

}  // namespace http
