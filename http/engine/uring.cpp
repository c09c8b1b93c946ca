// The io_uring ring and the provided-buffer ring: set-up, feature checks, queueing, waiting.
#include "http/engine/uring.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace http {
namespace {

// A request that reports only its failure skips the completion of its success.
std::uint8_t completionFlags(Notify notify) noexcept {
  return notify == Notify::OnFailure ? IOSQE_CQE_SKIP_SUCCESS : 0;
}

// The operations a server's engine issues; a kernel lacking any of them gets the epoll engine.
constexpr std::uint8_t kNeededOperations[] = {
    IORING_OP_ACCEPT,   IORING_OP_RECV,         IORING_OP_SEND,     IORING_OP_CLOSE,
    IORING_OP_SHUTDOWN, IORING_OP_ASYNC_CANCEL, IORING_OP_POLL_ADD,
};
constexpr std::uint32_t kNeededFeatures =
    IORING_FEAT_SINGLE_MMAP | IORING_FEAT_NODROP | IORING_FEAT_EXT_ARG | IORING_FEAT_CQE_SKIP;
// A wait for several completions that ends early once a short wait has passed with some ready
// (Linux 6.12); the header this builds against may predate it.
constexpr std::uint32_t kFeatureMinTimeout = 1U << 15;
// Probed buffer group nobody registers: a receive from it can only fail.
constexpr std::uint16_t kNoGroup = 0xffff;
// How long the one-time multishot check waits for its completion; it is ready at once.
constexpr auto kCheckWait = std::chrono::seconds(1);
// A send's length field is 32 bits and its result a signed int.
constexpr std::size_t kMaxSend = 0x7fffffff;

std::uint32_t setupFlags(TaskRun mode) noexcept {
  switch (mode) {
    case TaskRun::Deferred: return IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
    case TaskRun::Cooperative: return IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_COOP_TASKRUN;
    case TaskRun::Plain: break;
  }
  return 0;
}

template <class T>
T* at(char* base, std::uint32_t offset) noexcept {
  return reinterpret_cast<T*>(base + offset);
}

int registerWith(int ringFd, unsigned op, void* arg, unsigned count) noexcept {
  return static_cast<int>(::syscall(__NR_io_uring_register, ringFd, op, arg, count));
}

// Multishot receive came with selected buffers for it; older kernels reject the flag outright.
// A receive from an empty group on a socket with a byte waiting tells the two apart at once:
// -EINVAL where the flag is unknown, -ENOBUFS where it is understood; anything else is a kernel
// whose receive does not behave as the engine expects.
SysError checkMultishotRecv(Ring& scratch) noexcept {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return {"socketpair", errno};
  const Fd reader(pair[0]), writer(pair[1]);
  if (::write(writer.get(), "x", 1) != 1) return {"write", errno};
  if (SysError e = scratch.recvMultishot(reader.get(), kNoGroup, 1); e.code != 0) return e;
  if (SysError e = scratch.submitAndWait(kCheckWait); e.code != 0) return e;
  Completion c;
  if (scratch.takeCompletions({&c, 1}) == 0) return {"multishot recv", ETIME};
  if (c.result != -ENOBUFS) return {"multishot recv", c.result < 0 ? -c.result : EPROTO};
  return {};
}

}  // namespace

Mapping::Mapping(Mapping&& other) noexcept
    : address_(std::exchange(other.address_, nullptr)), length_(std::exchange(other.length_, 0)) {}

Mapping& Mapping::operator=(Mapping&& other) noexcept {
  if (this != &other) {
    if (address_ != nullptr) ::munmap(address_, length_);
    address_ = std::exchange(other.address_, nullptr);
    length_ = std::exchange(other.length_, 0);
  }
  return *this;
}

Mapping::~Mapping() {
  if (address_ != nullptr) ::munmap(address_, length_);
}

SysError Ring::init(std::uint32_t sqEntries, std::uint32_t cqEntries) noexcept {
  SysError failure;
  for (const TaskRun mode : {TaskRun::Deferred, TaskRun::Cooperative, TaskRun::Plain}) {
    failure = create(mode, sqEntries, cqEntries, IORING_SETUP_R_DISABLED);
    // EINVAL: this kernel does not know the task-run flags; anything else refuses io_uring.
    if (failure.code != EINVAL || failure.op != std::string_view("io_uring_setup")) break;
  }
  if (failure.code != 0) return failure;
  if (SysError e = checkOperations(); e.code != 0) return e;
  Ring scratch;
  if (SysError e = scratch.create(TaskRun::Plain, 4, 8, 0); e.code != 0) return e;
  return checkMultishotRecv(scratch);
}

SysError Ring::create(TaskRun mode, std::uint32_t sqEntries, std::uint32_t cqEntries,
                      std::uint32_t extraFlags) noexcept {
  io_uring_params p{};
  // SUBMIT_ALL: a request that fails to start does not hold back the ones queued after it.
  p.flags = setupFlags(mode) | extraFlags | IORING_SETUP_CQSIZE | IORING_SETUP_SUBMIT_ALL;
  p.cq_entries = cqEntries;
  ring_.reset(static_cast<int>(::syscall(__NR_io_uring_setup, sqEntries, &p)));
  if (!ring_.isOpen()) return {"io_uring_setup", errno};
  taskRun_ = mode;
  if ((p.features & kNeededFeatures) != kNeededFeatures) return {"io_uring features", ENOTSUP};
  hasBatchWait_ = (p.features & kFeatureMinTimeout) != 0;

  // One mapping holds both queue rings (IORING_FEAT_SINGLE_MMAP).
  const std::size_t sqBytes = p.sq_off.array + p.sq_entries * sizeof(std::uint32_t);
  const std::size_t cqBytes = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
  const std::size_t bytes = sqBytes > cqBytes ? sqBytes : cqBytes;
  void* rings =
      ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, ring_.get(), IORING_OFF_SQ_RING);
  if (rings == MAP_FAILED) return {"mmap io_uring queues", errno};
  queues_ = Mapping(rings, bytes);
  const std::size_t sqeBytes = p.sq_entries * sizeof(io_uring_sqe);
  void* sqes =
      ::mmap(nullptr, sqeBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, ring_.get(), IORING_OFF_SQES);
  if (sqes == MAP_FAILED) return {"mmap io_uring entries", errno};
  entries_ = Mapping(sqes, sqeBytes);

  char* base = queues_.get();
  sqHead_ = at<std::uint32_t>(base, p.sq_off.head);
  sqTailShared_ = at<std::uint32_t>(base, p.sq_off.tail);
  sqMask_ = *at<std::uint32_t>(base, p.sq_off.ring_mask);
  sqEntries_ = p.sq_entries;
  sqTail_ = *sqTailShared_;
  // Slot i of the queue always names entry i, so filling an entry is all a submission takes.
  std::uint32_t* slots = at<std::uint32_t>(base, p.sq_off.array);
  for (std::uint32_t i = 0; i < p.sq_entries; ++i) slots[i] = i;
  cqHead_ = at<std::uint32_t>(base, p.cq_off.head);
  cqTail_ = at<std::uint32_t>(base, p.cq_off.tail);
  cqMask_ = *at<std::uint32_t>(base, p.cq_off.ring_mask);
  cqes_ = at<io_uring_cqe>(base, p.cq_off.cqes);
  sqes_ = static_cast<io_uring_sqe*>(sqes);
  enterFd_ = ring_.get();
  enterFlags_ = 0;
  return {};
}

SysError Ring::checkOperations() noexcept {
  // The probe ends in one entry per opcode the caller leaves room for.
  constexpr unsigned kProbeOps = 256;
  alignas(io_uring_probe) unsigned char storage[sizeof(io_uring_probe) + kProbeOps * sizeof(io_uring_probe_op)]{};
  auto* probe = reinterpret_cast<io_uring_probe*>(storage);
  if (registerWith(ring_.get(), IORING_REGISTER_PROBE, probe, kProbeOps) != 0) {
    return {"IORING_REGISTER_PROBE", errno};
  }
  for (const std::uint8_t op : kNeededOperations) {
    if (op > probe->last_op || op >= probe->ops_len || (probe->ops[op].flags & IO_URING_OP_SUPPORTED) == 0) {
      return {"io_uring operation", EOPNOTSUPP};
    }
  }
  return {};
}

SysError Ring::enable() noexcept {
  if (registerWith(ring_.get(), IORING_REGISTER_ENABLE_RINGS, nullptr, 0) != 0) {
    return {"IORING_REGISTER_ENABLE_RINGS", errno};
  }
  // Registering the descriptor is an optimisation: without it every enter looks the fd up.
  io_uring_rsrc_update update{};
  update.offset = ~0u;
  update.data = static_cast<std::uint64_t>(ring_.get());
  if (registerWith(ring_.get(), IORING_REGISTER_RING_FDS, &update, 1) == 1) {
    enterFd_ = static_cast<int>(update.offset);
    enterFlags_ = IORING_ENTER_REGISTERED_RING;
  }
  return {};
}

std::uint32_t Ring::queued() const noexcept { return sqTail_ - __atomic_load_n(sqHead_, __ATOMIC_ACQUIRE); }

int Ring::enter(std::uint32_t toSubmit, std::uint32_t minComplete, std::uint32_t flags,
                const io_uring_getevents_arg* arg) noexcept {
  __atomic_store_n(sqTailShared_, sqTail_, __ATOMIC_RELEASE);
  const long r = ::syscall(__NR_io_uring_enter, enterFd_, toSubmit, minComplete, flags | enterFlags_, arg,
                           arg != nullptr ? sizeof *arg : 0);
  return r < 0 ? -errno : static_cast<int>(r);
}

io_uring_sqe* Ring::nextEntry(SysError& error) noexcept {
  if (queued() >= sqEntries_) {
    const int r = enter(toSubmit(), 0, 0, nullptr);
    if (r < 0 && r != -EINTR) {
      error = {"io_uring_enter", -r};
      return nullptr;
    }
    if (queued() >= sqEntries_) {
      error = {"io_uring_enter", EBUSY};
      return nullptr;
    }
  }
  io_uring_sqe* sqe = &sqes_[sqTail_ & sqMask_];
  std::memset(sqe, 0, sizeof *sqe);
  ++sqTail_;
  return sqe;
}

// Every request begins here: a free entry, cleared, for `opcode` on `fd` (0 where the operation
// names none), tagged with `userData`. Null, with `error` set, when the queue has no room.
io_uring_sqe* Ring::prepare(std::uint8_t opcode, int fd, std::uint64_t userData, SysError& error) noexcept {
  io_uring_sqe* sqe = nextEntry(error);
  if (sqe == nullptr) return nullptr;
  sqe->opcode = opcode;
  sqe->fd = fd;
  sqe->user_data = userData;
  return sqe;
}

SysError Ring::accept(int listenFd, std::uint64_t userData) noexcept {
  SysError error;
  io_uring_sqe* sqe = prepare(IORING_OP_ACCEPT, listenFd, userData, error);
  if (sqe == nullptr) return error;
  sqe->accept_flags = SOCK_NONBLOCK | SOCK_CLOEXEC;
  return {};
}

SysError Ring::recvMultishot(int fd, std::uint16_t group, std::uint64_t userData) noexcept {
  SysError error;
  io_uring_sqe* sqe = prepare(IORING_OP_RECV, fd, userData, error);
  if (sqe == nullptr) return error;
  sqe->flags = IOSQE_BUFFER_SELECT;
  sqe->ioprio = IORING_RECV_MULTISHOT;
  sqe->buf_group = group;
  return {};
}

SysError Ring::recv(int fd, std::uint16_t group, std::uint64_t userData) noexcept {
  SysError error;
  io_uring_sqe* sqe = prepare(IORING_OP_RECV, fd, userData, error);
  if (sqe == nullptr) return error;
  sqe->flags = IOSQE_BUFFER_SELECT;
  sqe->buf_group = group;
  return {};
}

SysError Ring::send(int fd, std::span<const char> bytes, std::uint64_t userData, bool more) noexcept {
  if (bytes.size() > kMaxSend) return {"io_uring send", EMSGSIZE};
  SysError error;
  io_uring_sqe* sqe = prepare(IORING_OP_SEND, fd, userData, error);
  if (sqe == nullptr) return error;
  sqe->addr = reinterpret_cast<std::uint64_t>(bytes.data());
  sqe->len = static_cast<std::uint32_t>(bytes.size());
  sqe->msg_flags = MSG_NOSIGNAL | MSG_WAITALL | (more ? MSG_MORE : 0);
  return {};
}

SysError Ring::pollMultishot(int fd, std::uint32_t events, std::uint64_t userData) noexcept {
  SysError error;
  io_uring_sqe* sqe = prepare(IORING_OP_POLL_ADD, fd, userData, error);
  if (sqe == nullptr) return error;
  sqe->poll32_events = events;
  sqe->len = IORING_POLL_ADD_MULTI;
  return {};
}

SysError Ring::shutdown(int fd, int how, std::uint64_t userData, Notify notify) noexcept {
  SysError error;
  io_uring_sqe* sqe = prepare(IORING_OP_SHUTDOWN, fd, userData, error);
  if (sqe == nullptr) return error;
  sqe->len = static_cast<std::uint32_t>(how);
  sqe->flags = completionFlags(notify);
  return {};
}

SysError Ring::close(int fd, std::uint64_t userData, Notify notify) noexcept {
  SysError error;
  io_uring_sqe* sqe = prepare(IORING_OP_CLOSE, fd, userData, error);
  if (sqe == nullptr) return error;
  sqe->flags = completionFlags(notify);
  return {};
}

SysError Ring::cancel(std::uint64_t target, std::uint64_t userData, Notify notify) noexcept {
  SysError error;
  io_uring_sqe* sqe = prepare(IORING_OP_ASYNC_CANCEL, 0, userData, error);
  if (sqe == nullptr) return error;
  sqe->addr = target;
  sqe->flags = completionFlags(notify);
  return {};
}

SysError Ring::submit() noexcept {
  const int r = enter(toSubmit(), 0, 0, nullptr);
  if (r < 0 && r != -EINTR) return {"io_uring_enter", -r};
  return {};
}

SysError Ring::submitAndWait(std::chrono::nanoseconds timeout, std::uint32_t minComplete,
                             std::chrono::microseconds batchWait) noexcept {
  __kernel_timespec limit{};
  io_uring_getevents_arg arg{};
  if (timeout.count() >= 0) {
    limit.tv_sec = static_cast<long long>(timeout.count() / 1'000'000'000);
    limit.tv_nsec = static_cast<long long>(timeout.count() % 1'000'000'000);
    arg.ts = reinterpret_cast<std::uint64_t>(&limit);
  }
  // The field after sigmask_sz, padding in older headers, is the batch wait in microseconds.
  if (minComplete > 1 && hasBatchWait_ && batchWait.count() > 0) {
    arg.pad = static_cast<std::uint32_t>(batchWait.count());
  } else {
    minComplete = 1;
  }
  const int r = enter(toSubmit(), minComplete, IORING_ENTER_GETEVENTS | IORING_ENTER_EXT_ARG, &arg);
  if (r < 0 && r != -ETIME && r != -EINTR) return {"io_uring_enter", -r};
  return {};
}

std::size_t Ring::takeCompletions(std::span<Completion> out) noexcept {
  std::uint32_t head = *cqHead_;
  const std::uint32_t tail = __atomic_load_n(cqTail_, __ATOMIC_ACQUIRE);
  std::size_t n = 0;
  for (; head != tail && n < out.size(); ++head, ++n) {
    const io_uring_cqe& cqe = cqes_[head & cqMask_];
    out[n] = {cqe.user_data, cqe.res, cqe.flags};
  }
  __atomic_store_n(cqHead_, head, __ATOMIC_RELEASE);
  return n;
}

SysError BufferRing::init(const Ring& ring, std::uint16_t group, std::uint32_t count, std::uint32_t size) noexcept {
  if (count == 0 || count > 32768 || (count & (count - 1)) != 0 || size == 0) {
    return {"buffer ring size", EINVAL};
  }
  // The kernel pins the ring's pages: page aligned, which mmap gives, and populated before it
  // does, or it would pin the shared zero page and never see a buffer this side writes.
  const std::size_t ringBytes = count * sizeof(io_uring_buf);
  void* entries = ::mmap(nullptr, ringBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (entries == MAP_FAILED) return {"mmap buffer ring", errno};
  ring_ = Mapping(entries, ringBytes);
  // Buffer memory is touched only where data lands.
  const std::size_t memoryBytes = std::size_t{count} * size;
  void* memory = ::mmap(nullptr, memoryBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return {"mmap buffers", errno};
  memory_ = Mapping(memory, memoryBytes);
  isOut_.reset(new (std::nothrow) bool[count]{});
  if (!isOut_) return {"allocate buffer ring", ENOMEM};

  io_uring_buf_reg reg{};
  reg.ring_addr = reinterpret_cast<std::uint64_t>(entries);
  reg.ring_entries = count;
  reg.bgid = group;
  if (registerWith(ring.fd(), IORING_REGISTER_PBUF_RING, &reg, 1) != 0) return {"IORING_REGISTER_PBUF_RING", errno};
  group_ = group;
  count_ = count;
  mask_ = count - 1;
  size_ = size;
  tail_ = 0;
  out_ = 0;
  for (std::uint32_t id = 0; id < count; ++id) publish(static_cast<std::uint16_t>(id));
  return {};
}

static_assert(offsetof(io_uring_buf_ring, tail) == offsetof(io_uring_buf, resv), "tail overlays entry 0");

void BufferRing::publish(std::uint16_t id) noexcept {
  // Field by field: the ring's tail shares its first entry's reserved bytes. Entries are
  // indexed by hand, because in C++ the header's flexible array sits 8 bytes too far in (its
  // empty placeholder struct takes a byte there, none in C).
  io_uring_buf& entry = reinterpret_cast<io_uring_buf*>(ring_.get())[tail_ & mask_];
  entry.addr = reinterpret_cast<std::uint64_t>(memory_.get() + std::size_t{id} * size_);
  entry.len = size_;
  entry.bid = id;
  ++tail_;
  __atomic_store_n(&reinterpret_cast<io_uring_buf_ring*>(ring_.get())->tail, tail_, __ATOMIC_RELEASE);
}

std::span<char> BufferRing::take(const Completion& c) noexcept {
  if (!c.hasBuffer() || c.bufferId() >= count_) return {};
  const std::uint16_t id = c.bufferId();
  if (!isOut_[id]) {
    isOut_[id] = true;
    ++out_;
  }
  std::size_t length = c.result > 0 ? static_cast<std::size_t>(c.result) : 0;
  if (length > size_) length = size_;
  return {memory_.get() + std::size_t{id} * size_, length};
}

void BufferRing::giveBack(std::uint16_t id) noexcept {
  if (id >= count_ || !isOut_[id]) return;
  isOut_[id] = false;
  --out_;
  publish(id);
}

}  // namespace http
