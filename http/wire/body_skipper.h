// Skips a request body nobody reads: a declared length or chunked framing, resumable across
// reads, with a cap on the chunked data it is willing to read. No I/O, no allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace http {

// Unread body bytes the server reads and throws away so the connection can carry another request;
// a longer body closes the connection instead.
inline constexpr std::uint64_t kMaxDiscardedBody = 256 * 1024;

enum class BodyStatus : std::uint8_t { NeedMore, Done, Malformed, TooLarge };

struct BodyStep {
  BodyStatus status = BodyStatus::NeedMore;
  std::size_t consumed = 0;  // bytes of this chunk that belonged to the body
};

class BodySkipper {
 public:
  void startLength(std::uint64_t length) noexcept;
  // Chunked data beyond `dataLimit` bytes ends the skip with TooLarge.
  void startChunked(std::uint64_t dataLimit = kMaxDiscardedBody) noexcept;
  BodyStep feed(std::string_view chunk) noexcept;

 private:
  enum class State : std::uint8_t {
    Length,
    Size,
    SizeRest,
    SizeLF,
    Data,
    DataCR,
    DataLF,
    TrailerStart,
    TrailerName,
    TrailerValue,
    TrailerLF,
    FinalLF,
    Done,
  };
  BodyStep stepChunked(std::string_view chunk) noexcept;

  State state_ = State::Done;
  bool sawDigit_ = false;
  std::uint64_t remaining_ = 0;  // of the declared length, or of the current chunk's data
  std::uint64_t chunkSize_ = 0;
  std::uint64_t dataSeen_ = 0;
  std::uint64_t dataLimit_ = 0;
};

}  // namespace http
