// What an engine delivers to its loop and takes from it: one kind of event for both mechanisms
// (epoll readiness with the reads and sends done here, io_uring completions). An engine does the
// I/O and owns the descriptors; what to do with an event is the loop's and the connection's.
//
// Invariants every engine keeps:
// - a connection's descriptor is closed exactly once, by the engine, and its slot is reused only
//   once the engine has nothing in flight for it (close() returns true, or Released arrives,
//   which only an engine with EngineTraits::releasesLater sends);
// - at most one batch of answers is in flight or waiting as an unsent tail per connection, so
//   answers leave in order; its end is reported (at once, or by a Sent event) before the next
//   send is taken;
// - heldBytes() is everything the engine holds for one connection beyond its slot.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "http/sys_error.h"

namespace http {

// A connection's index in its loop's pool; the engine's slot for it has the same index.
using ConnId = std::uint32_t;
inline constexpr ConnId kNoConn = ~ConnId{0};

enum class EngineKind : std::uint8_t { Epoll, Uring };

enum class IoKind : std::uint8_t {
  Bytes,     // bytes arrived for `id`; the span is the engine's until the next call to next()
  Ended,     // the peer finished sending (result 0) or the socket failed (result -errno)
  Sent,      // the batch sent for `id` has left (result 0) or could not (result -errno)
  Released,  // a closed connection's slot: nothing is in flight for it any more (releasesLater)
  Accepted,  // result: the new descriptor, or -errno from accept
  Wakeup,    // another thread wrote the loop's wakeup descriptor
};

struct IoEvent {
  ConnId id = kNoConn;
  IoKind kind = IoKind::Wakeup;
  std::span<const char> bytes;
  int result = 0;
};

// How a send ended when it was made: the kernel took all of it, it failed, or the rest follows
// as a Sent event.
enum class SendEnd : std::uint8_t { Done, Failed, Later };
// What follows a send: nothing the loop waits for (the connection idles), something the
// connection does once it has left, or nothing at all: the connection ends, so the sending side
// ends with the batch and the peer gets the end of the stream in the segment with the last bytes.
enum class AfterSend : std::uint8_t { Idle, Act, End };
// How late the end of a send nobody waits for may be reported: a wait that would return only for
// it waits this long for other events to come with it.
inline constexpr std::chrono::microseconds kQuietSendDelay{1000};

// How a connection wants its bytes: not at all, as they come, or in small pieces while the
// server holds too much memory.
enum class Receive : std::uint8_t { None, Stream, Frugal };

// What a caller must know of an engine beyond the calls every engine answers alike: fixed when
// the engine is made.
struct EngineTraits {
  // Requests reach the kernel at the next wait, not when made: a send taken in this iteration
  // may not have started yet (sendQueued() tells), and a write deadline waits for it.
  bool queuesSends = false;
  // A slot may stay in use after close() returned false: a Released event frees it.
  bool releasesLater = false;
  // The capacity the answer batch keeps between turns: an engine that sends from the caller's
  // batch wants room ready there; one that changes it for buffers of its own needs none.
  std::size_t batchKept = 0;
};

class Engine {
 public:
  virtual ~Engine() = default;
  // Which mechanism it is: for messages and tests only, never for a decision.
  virtual EngineKind kind() const noexcept = 0;
  const EngineTraits& traits() const noexcept { return traits_; }

  // Slots for connections [0, count). False when out of memory; the slots already there stay.
  virtual bool reserve(std::size_t count) noexcept = 0;
  // Accepted connections on `listenFd` arrive as Accepted events until stopListening().
  virtual bool listen(int listenFd) noexcept = 0;
  virtual void stopListening() noexcept = 0;

  // Takes a new connection's descriptor into slot `id`. False: refused, and the descriptor closed.
  virtual bool open(ConnId id, int fd) noexcept = 0;
  // What the connection wants next. Bytes already seen and wanted are delivered by the next wait.
  virtual void receive(ConnId id, Receive how) noexcept = 0;
  // Takes all of `batch` (the caller's string comes back empty) and sends it. Unless it ended at
  // once, a Sent event reports the end: promptly unless `then` is Idle, else possibly with the
  // events of a later wait, at most kQuietSendDelay after the send ended.
  virtual SendEnd send(ConnId id, std::string& batch, AfterSend then) noexcept = 0;
  // Ends the sending side once what was sent has left: the start of a lingering close. A send
  // with AfterSend::End has done so already.
  virtual void shutdownWrite(ConnId id) noexcept = 0;
  // Acknowledges what has arrived now rather than with the answer: a request still arriving
  // from a client that waits for the acknowledgement before it sends the rest.
  virtual void acknowledgeNow(ConnId id) noexcept = 0;
  // The connection is done: the peer sees the end now. True when the slot is free at once;
  // otherwise a Released event follows once nothing names it.
  virtual bool close(ConnId id) noexcept = 0;
  virtual std::size_t heldBytes(ConnId id) const noexcept = 0;
  // With traits().queuesSends: a send was taken that the kernel has not seen yet.
  virtual bool sendQueued(ConnId id) const noexcept = 0;

  // Waits at most `timeoutMillis` (-1: without limit) for events; not at all when some are due.
  virtual void wait(int timeoutMillis) noexcept = 0;
  // The events due, one at a time, until it returns false; a Bytes span lives until the next call.
  virtual bool next(IoEvent& event) noexcept = 0;

 protected:
  explicit Engine(const EngineTraits& traits) noexcept : traits_(traits) {}

 private:
  EngineTraits traits_;
};

// The engine for a loop, made on the thread that will wait on it: io_uring where the kernel
// offers what that engine needs, epoll otherwise (silently: a container's seccomp profile
// commonly refuses io_uring). Null, with `error` set, when neither can be set up.
std::unique_ptr<Engine> makeEngine(int wakeupFd, SysError& error) noexcept;

}  // namespace http
