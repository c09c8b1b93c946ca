// Body skipping for declared lengths and chunked framing.
#include "http/wire/body_skipper.h"

#include <algorithm>

#include "http/wire/char_class.h"

namespace http {
namespace {

// A chunk size of more than 15 hex digits could overflow; the data cap ends such bodies anyway.
constexpr std::uint64_t kMaxChunkSize = std::uint64_t{1} << 56;

}  // namespace

void BodySkipper::startLength(std::uint64_t length) noexcept {
  *this = BodySkipper{};
  state_ = length > 0 ? State::Length : State::Done;
  remaining_ = length;
}

void BodySkipper::startChunked(std::uint64_t dataLimit) noexcept {
  *this = BodySkipper{};
  state_ = State::Size;
  dataLimit_ = dataLimit;
}

BodyStep BodySkipper::feed(std::string_view chunk) noexcept {
  if (state_ == State::Done) return {BodyStatus::Done, 0};
  if (state_ != State::Length) return stepChunked(chunk);
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, chunk.size()));
  remaining_ -= take;
  if (remaining_ > 0) return {BodyStatus::NeedMore, take};
  state_ = State::Done;
  return {BodyStatus::Done, take};
}

BodyStep BodySkipper::stepChunked(std::string_view s) noexcept {
  const std::size_t n = s.size();
  std::size_t i = 0;
  const auto malformed = [this, &i] {
    state_ = State::Done;
    return BodyStep{BodyStatus::Malformed, i};
  };
  while (i < n) {
    const char c = s[i];
    switch (state_) {
      case State::Size:
        if (isClass(static_cast<unsigned char>(c), kHex)) {
          chunkSize_ = chunkSize_ * 16 + static_cast<std::uint64_t>(hexValue(c));
          if (chunkSize_ >= kMaxChunkSize) return malformed();
          sawDigit_ = true;
          ++i;
          continue;
        }
        if (!sawDigit_) return malformed();
        if (c == ';' || c == ' ' || c == '\t') {
          state_ = State::SizeRest;  // chunk extensions are skipped
        } else if (c == '\r') {
          state_ = State::SizeLF;
        } else if (c == '\n') {
          state_ = State::SizeLF;
          continue;  // let SizeLF take the line end
        } else {
          return malformed();
        }
        ++i;
        continue;
      case State::SizeRest:
        while (i < n && isClass(static_cast<unsigned char>(s[i]), kFieldValue)) ++i;
        if (i == n) continue;
        if (s[i] == '\r')
          state_ = State::SizeLF;
        else if (s[i] == '\n') {
          state_ = State::SizeLF;
          continue;
        } else
          return malformed();
        ++i;
        continue;
      case State::SizeLF:
        if (c != '\n') return malformed();
        ++i;
        if (chunkSize_ == 0) {
          state_ = State::TrailerStart;
          continue;
        }
        dataSeen_ += chunkSize_;
        if (dataSeen_ > dataLimit_) {
          state_ = State::Done;
          return {BodyStatus::TooLarge, i};
        }
        remaining_ = chunkSize_;
        state_ = State::Data;
        continue;
      case State::Data: {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, n - i));
        i += take;
        remaining_ -= take;
        if (remaining_ == 0) state_ = State::DataCR;
        continue;
      }
      case State::DataCR:
        if (c == '\r') {
          state_ = State::DataLF;
          ++i;
          continue;
        }
        state_ = State::DataLF;
        continue;
      case State::DataLF:
        if (c != '\n') return malformed();
        ++i;
        chunkSize_ = 0;
        sawDigit_ = false;
        state_ = State::Size;
        continue;
      // Trailer lines are field lines, checked as header lines are and dropped. A line that is
      // not one (a request sent after a last chunk without its empty line, say) ends the body
      // as faulty rather than being swallowed.
      case State::TrailerStart:
        if (c == '\r') {
          state_ = State::FinalLF;
          ++i;
          continue;
        }
        if (c == '\n') {
          state_ = State::Done;
          return {BodyStatus::Done, i + 1};
        }
        if (!isClass(static_cast<unsigned char>(c), kToken)) return malformed();  // folded, or no name
        state_ = State::TrailerName;
        continue;
      case State::TrailerName:
        while (i < n && isClass(static_cast<unsigned char>(s[i]), kToken)) ++i;
        if (i == n) continue;
        if (s[i] != ':') return malformed();
        state_ = State::TrailerValue;
        ++i;
        continue;
      case State::TrailerValue:
        while (i < n && isClass(static_cast<unsigned char>(s[i]), kFieldValue)) ++i;
        if (i == n) continue;
        if (s[i] == '\r')
          state_ = State::TrailerLF;
        else if (s[i] == '\n')
          state_ = State::TrailerStart;
        else
          return malformed();
        ++i;
        continue;
      case State::TrailerLF:
        if (c != '\n') return malformed();
        state_ = State::TrailerStart;
        ++i;
        continue;
      case State::FinalLF:
        if (c != '\n') return malformed();
        state_ = State::Done;
        return {BodyStatus::Done, i + 1};
      case State::Length:
      case State::Done: return {BodyStatus::Done, i};
    }
  }
  return {BodyStatus::NeedMore, n};
}

}  // namespace http
