// The io_uring pieces an event loop stands on: a ring (set-up, feature check, queueing, the wait)
// and a provided-buffer ring for multishot receives. Raw system calls only; what to do with a
// completion is the loop's business.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <linux/io_uring.h>

#include "http/fd.h"
#include "http/sys_error.h"

namespace http {

// One shared mapping of the ring or of memory lent to it; unmapped when the owner goes away.
class Mapping {
 public:
  Mapping() noexcept = default;
  Mapping(void* address, std::size_t length) noexcept : address_(address), length_(length) {}
  Mapping(Mapping&& other) noexcept;
  Mapping& operator=(Mapping&& other) noexcept;
  ~Mapping();

  char* get() const noexcept { return static_cast<char*>(address_); }
  bool isMapped() const noexcept { return address_ != nullptr; }

 private:
  void* address_ = nullptr;
  std::size_t length_ = 0;
};

// One completion, copied out of the completion queue.
struct Completion {
  std::uint64_t userData = 0;
  std::int32_t result = 0;  // what the system call would return, or -errno
  std::uint32_t flags = 0;

  // A multishot request stays armed while its completions say so; the last one does not.
  bool hasMore() const noexcept { return (flags & IORING_CQE_F_MORE) != 0; }
  bool hasBuffer() const noexcept { return (flags & IORING_CQE_F_BUFFER) != 0; }
  std::uint16_t bufferId() const noexcept { return static_cast<std::uint16_t>(flags >> IORING_CQE_BUFFER_SHIFT); }
};

// Whether a request posts a completion when it succeeds; failures always post one.
enum class Notify : std::uint8_t { Always, OnFailure };

// How the kernel runs a ring's deferred work, best first; init() takes the first it accepts.
enum class TaskRun : std::uint8_t { Deferred, Cooperative, Plain };

class Ring {
 public:
  Ring() noexcept = default;
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  // Creates the ring (SINGLE_ISSUER | DEFER_TASKRUN, else COOP_TASKRUN, else neither), maps its
  // queues and checks the kernel offers what a server needs: no dropped completions, waits with
  // a timeout, skipped success completions, the accept/recv/send/shutdown/close/cancel/poll
  // operations, multishot receive with selected buffers.
  // Any failure comes back as the step and its errno; the caller then serves without io_uring.
  // The ring starts disabled: buffer rings may be registered from any thread, and enable() on
  // the thread that will submit makes that thread its only submitter. cqEntries >= sqEntries;
  // the kernel rounds both up to powers of two.
  SysError init(std::uint32_t sqEntries, std::uint32_t cqEntries) noexcept;
  // On the owning thread, before the first submission: enables the ring and registers its
  // descriptor with this thread, so each enter skips the descriptor lookup.
  SysError enable() noexcept;

  int fd() const noexcept { return ring_.get(); }
  TaskRun taskRun() const noexcept { return taskRun_; }
  bool isRingFdRegistered() const noexcept { return (enterFlags_ & IORING_ENTER_REGISTERED_RING) != 0; }

  // Queueing: each call fills one submission entry, submitting what is queued when the queue is
  // full. Nothing reaches the kernel before submit() or submitAndWait(). A failure means the
  // queue stayed full (the kernel refused the submission); the entry was not queued. Requests
  // of one submission run in no set order: a close queued beside a shutdown of the same socket
  // may run first, so queue the close once the shutdown has completed.
  //
  // One accept on a plain listening socket: its result is a new descriptor (non-blocking,
  // close-on-exec, as the epoll engine's) or -errno. Rings that each keep one accept armed on
  // the same socket take turns: the kernel wakes the longest waiting.
  SysError accept(int listenFd, std::uint64_t userData) noexcept;
  // Multishot receive into buffers of `group`: each completion with a positive result carries a
  // buffer; result 0 is the end of the stream; -ENOBUFS (no buffer left) ends it while the
  // connection is still good: give buffers back, then arm it again. A last completion that
  // carries data (the completion queue overflowed) also leaves the connection good: arm again.
  SysError recvMultishot(int fd, std::uint16_t group, std::uint64_t userData) noexcept;
  // One receive into a buffer of `group`: the same results, and it always ends after one.
  SysError recv(int fd, std::uint16_t group, std::uint64_t userData) noexcept;
  // Sends all of `bytes` (MSG_WAITALL | MSG_NOSIGNAL): the kernel retries a short send itself,
  // so a result below bytes.size() means an error stopped it. The bytes must stay put until
  // the completion arrives; a send that waits on a peer that reads nothing stays in flight
  // until cancelled. At most 2 GiB - 1 at once. With `more` (MSG_MORE) the last bytes wait in
  // the socket for what the caller sends next or for the end of the stream.
  SysError send(int fd, std::span<const char> bytes, std::uint64_t userData, bool more = false) noexcept;
  // A poll that stays armed: one completion per readiness change, for an eventfd another
  // thread writes to wake this ring (the owner then reads the eventfd to reset it).
  SysError pollMultishot(int fd, std::uint32_t events, std::uint64_t userData) noexcept;
  SysError shutdown(int fd, int how, std::uint64_t userData, Notify notify = Notify::Always) noexcept;
  // A descriptor with a multishot request still armed stays open in the kernel until that
  // request ends: cancel it first (or shut the socket down).
  SysError close(int fd, std::uint64_t userData, Notify notify = Notify::Always) noexcept;
  // Cancels the request queued with `target` as its user data (keep user data unique per live
  // request); it ends with -ECANCELED. This request's own result: 0 when it found it, -ENOENT
  // when it had already ended, -EALREADY when it was running and may still complete.
  SysError cancel(std::uint64_t target, std::uint64_t userData, Notify notify = Notify::Always) noexcept;

  // Submits what is queued without waiting. With deferred task running, completions are
  // produced only while the owner waits: reap them after submitAndWait(), not after this.
  SysError submit() noexcept;
  // Submits what is queued and waits until at least `minComplete` completions are ready or
  // `timeout` has passed (a negative timeout waits without limit, zero only collects what is
  // ready). With `batchWait` above zero (kernels that offer it, hasBatchWait()), the wait for
  // more than one ends once `batchWait` has passed with any completion ready, and after that at
  // the next completion. A timeout and a signal are not errors.
  // -EBUSY and -EAGAIN are transient: the queued entries stay queued for the next call.
  SysError submitAndWait(std::chrono::nanoseconds timeout, std::uint32_t minComplete = 1,
                         std::chrono::microseconds batchWait = {}) noexcept;
  bool hasBatchWait() const noexcept { return hasBatchWait_; }
  // Moves up to out.size() ready completions into `out` and frees their slots; returns how many.
  std::size_t takeCompletions(std::span<Completion> out) noexcept;

  std::uint32_t queued() const noexcept;  // entries filled and not yet taken by the kernel
  // At most this many entries go to the kernel per enter, oldest first; the rest stay queued.
  // An owner whose enters fail (the kernel short of memory for a large submission) lowers it.
  void setSubmitLimit(std::uint32_t limit) noexcept { submitLimit_ = limit > 0 ? limit : 1; }
  std::uint32_t submitLimit() const noexcept { return submitLimit_; }

 private:
  SysError create(TaskRun mode, std::uint32_t sqEntries, std::uint32_t cqEntries, std::uint32_t extraFlags) noexcept;
  SysError checkOperations() noexcept;
  io_uring_sqe* nextEntry(SysError& error) noexcept;
  io_uring_sqe* prepare(std::uint8_t opcode, int fd, std::uint64_t userData, SysError& error) noexcept;
  std::uint32_t toSubmit() const noexcept { return queued() < submitLimit_ ? queued() : submitLimit_; }
  int enter(std::uint32_t toSubmit, std::uint32_t minComplete, std::uint32_t flags,
            const io_uring_getevents_arg* arg) noexcept;

  Fd ring_;
  Mapping queues_;   // SQ and CQ rings, one mapping
  Mapping entries_;  // the submission entries
  TaskRun taskRun_ = TaskRun::Plain;
  bool hasBatchWait_ = false;
  int enterFd_ = -1;
  std::uint32_t enterFlags_ = 0;
  std::uint32_t submitLimit_ = ~std::uint32_t{0};
  std::uint32_t sqTail_ = 0;  // ours; published to *sqTailShared_ on submission
  std::uint32_t sqMask_ = 0;
  std::uint32_t sqEntries_ = 0;
  std::uint32_t* sqHead_ = nullptr;
  std::uint32_t* sqTailShared_ = nullptr;
  std::uint32_t cqMask_ = 0;
  std::uint32_t* cqHead_ = nullptr;
  std::uint32_t* cqTail_ = nullptr;
  io_uring_sqe* sqes_ = nullptr;
  io_uring_cqe* cqes_ = nullptr;
};

// A provided-buffer ring: `count` buffers of `size` bytes that the kernel picks from as data
// arrives. A buffer is out from the completion that delivers it until giveBack(); give it back
// as soon as its bytes are parsed. Destroy it after the ring it is registered with, so no
// receive can still write into its memory.
class BufferRing {
 public:
  BufferRing() noexcept = default;
  BufferRing(const BufferRing&) = delete;
  BufferRing& operator=(const BufferRing&) = delete;

  // `count` is a power of two up to 32768. Register before the ring is enabled, or on its owner.
  SysError init(const Ring& ring, std::uint16_t group, std::uint32_t count, std::uint32_t size) noexcept;

  std::uint16_t group() const noexcept { return group_; }
  std::uint32_t buffersOut() const noexcept { return out_; }

  // The bytes `c` delivered (empty when it carries no buffer); its buffer is out until
  // giveBack(c.bufferId()). Every completion that carries a buffer goes through here, even one
  // whose bytes are dropped, or its buffer is lost to the ring.
  std::span<char> take(const Completion& c) noexcept;
  // Hands buffer `id` back to the kernel at once. Ids that are not out are ignored, so a
  // mistaken second return cannot put one buffer in the ring twice.
  void giveBack(std::uint16_t id) noexcept;

 private:
  void publish(std::uint16_t id) noexcept;

  Mapping ring_;
  Mapping memory_;
  std::unique_ptr<bool[]> isOut_;
  std::uint16_t group_ = 0;
  std::uint16_t tail_ = 0;
  std::uint32_t mask_ = 0;
  std::uint32_t count_ = 0;
  std::uint32_t size_ = 0;
  std::uint32_t out_ = 0;
};

}  // namespace http
