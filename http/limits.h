// The server's limits and batch sizes, each with one home: the durations a server is configured
// with, and the fixed sizes every loop and connection share.
#pragma once

#include <chrono>
#include <cstddef>

#include "http/clock.h"

namespace http {

// The request line and header accepted: a 1 MiB header limit plus 4 KiB of read slack, what one
// buffered read may bring beyond it.
inline constexpr std::size_t kMaxHeaderBytes = std::size_t{1} << 20;
inline constexpr std::size_t kHeadSlack = 4096;
inline constexpr std::size_t kHeadLimit = kMaxHeaderBytes + kHeadSlack;
// One receive: the loop's input buffer, and what one connection reads per pass of the epoll
// engine before every other ready connection has had its read.
inline constexpr std::size_t kInputSize = 64 * 1024;
// The read size while the server holds too much memory: enough for any ordinary request, too
// little for a crowd of long ones to claim much.
inline constexpr std::size_t kFrugalRead = 4096;
// Answers to pipelined requests are gathered up to this size before one send.
inline constexpr std::size_t kOutputBatch = 32 * 1024;
// How long a connection closed after an answer the client did not expect keeps reading, so the
// peer sees the answer before the close.
inline constexpr std::chrono::milliseconds kLingerTime{500};
// Buffers from this size on get their own mappings, which go back to the system when freed: the
// buffers of long requests, which grow step by step, would otherwise leave the steps behind in the
// allocator's heaps, where a crowd of them holds far more than the memory limit counts.
inline constexpr std::size_t kOwnMappingFrom = 32 * 1024;
// Memory all connections together may hold for requests that span reads and answers the peers
// have not taken.
inline constexpr std::size_t kDefaultHeldLimit = std::size_t{64} << 20;

// What a buffer of `capacity` bytes costs the process: nothing while it fits in the object, the
// allocator's header beyond it, and whole pages once it has a mapping of its own.
constexpr std::size_t allocatedSize(std::size_t capacity) noexcept {
  constexpr std::size_t kInline = 15;  // a string keeps this many bytes in itself
  constexpr std::size_t kHeader = 16;
  constexpr std::size_t kPage = 4096;
  if (capacity <= kInline) return 0;
  const std::size_t bytes = capacity + 1 + kHeader;
  return bytes >= kOwnMappingFrom ? (bytes + kPage - 1) / kPage * kPage : bytes;
}

struct Limits {
  Clock::duration readTimeout{};   // request line, header and body, from the first byte; also the idle limit
  Clock::duration writeTimeout{};  // the answer, from the end of the header
  std::size_t headLimit = kHeadLimit;
  std::size_t heldLimit = kDefaultHeldLimit;
};

}  // namespace http
