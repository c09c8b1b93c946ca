// One accepted connection's state machine: reads requests, answers them in order, keeps the
// connection alive or closes it. The only code that calls recv and send; the loop owns it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/body_skipper.h"
#include "http/deadline_list.h"
#include "http/fd.h"
#include "http/request_parser.h"

namespace http {

class Loop;

// Accepted but silent, request arriving, answer leaving, kept alive, draining before close.
enum class ConnState : std::uint8_t { New, Reading, Writing, Idle, Closing, Closed };

// Where one request stands between reads. The loop keeps one for requests that arrive whole;
// a connection gets its own only while a request spans reads.
struct RequestProgress {
  RequestParser parser;
  BodySkipper body;
  bool inBody = false;
  Clock::time_point started{};    // the read limit counts from here
  Clock::time_point headerEnd{};  // the write limit counts from here

  bool isMidRequest() const noexcept { return inBody || parser.hasStarted(); }
  void reset() noexcept {
    parser.reset();
    inBody = false;
  }
};

class Connection : public DeadlineLink {
 public:
  void open(int fd, Clock::time_point now, Loop& loop) noexcept;
  int fd() const noexcept { return fd_.get(); }
  ConnState state() const noexcept { return state_; }

  // Readiness reported by epoll.
  void onEvents(Loop& loop, std::uint32_t events) noexcept;
  // Served again after yielding its turn to other connections.
  void onResume(Loop& loop) noexcept {
    serve(loop);
    keepProgress(loop);
  }
  // Its deadline passed: the state decides what happens.
  void onDeadline(Loop& loop) noexcept;
  // Between requests, or accepted long ago without a request: a stop may close it at once.
  bool isIdle(Clock::time_point now, Clock::duration readTimeout) const noexcept;
  // Closes without another byte (a stop, or the end of a limit).
  void abort(Loop& loop) noexcept;
  // Bytes held for this connection beyond the object itself.
  std::size_t heldBytes() const noexcept;
  // Reports a change in heldBytes() to the loop's accounting.
  void updateHeld(Loop& loop) noexcept;

  bool lingering = false;  // which of the loop's deadline lists holds it

 private:
  // Buffers a connection holds only while it needs them.
  struct Pending {
    RequestProgress progress;
    std::string input;   // bytes read but not yet parsed: answers were waiting to leave
    std::string output;  // answer bytes the socket has not taken yet
    std::size_t outputSent = 0;
  };

  void serve(Loop& loop) noexcept;
  bool process(Loop& loop, std::string_view chunk) noexcept;
  bool startAnswer(Loop& loop, RequestProgress& p, std::string& out) noexcept;
  void respond(Loop& loop, const RequestHead& head, std::string& out, bool forceClose) noexcept;
  bool flush(Loop& loop, Clock::time_point headerEnd) noexcept;
  bool flushPending(Loop& loop) noexcept;
  void afterAnswers(Loop& loop) noexcept;
  void settle(Loop& loop) noexcept;
  void drain(Loop& loop) noexcept;
  void startLinger(Loop& loop) noexcept;
  void close(Loop& loop) noexcept;
  RequestProgress& progress(Loop& loop) noexcept;
  Pending* ensurePending(Loop& loop) noexcept;
  void keepProgress(Loop& loop) noexcept;

  Fd fd_;
  ConnState state_ = ConnState::Closed;
  bool mayRead_ = false;        // readiness seen and not yet read to exhaustion
  bool closeAfterWrite_ = false;
  bool lingerOnClose_ = false;  // the peer may still be sending: drain before closing
  bool watchingWrites_ = false;
  bool peerDone_ = false;       // the peer shut its sending side
  bool answered_ = false;       // an answer was queued since the last settle
  std::uint32_t accounted_ = 0;  // heldBytes() as last reported to the loop
  std::unique_ptr<Pending> pending_;
};

}  // namespace http
