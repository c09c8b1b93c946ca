// Fuzzes the request parser, the body skipper that runs after it and the router's path cleaning.
// The bytes are fed once whole and once in reads cut by the input's seed, the way a connection
// feeds them, and both runs must decide the same things at the same offsets.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/wire/body_skipper.h"
#include "http/wire/request_parser.h"
#include "http/wire/router.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/head_facts.h"

namespace {

using http::BodyFraming;
using http::BodyStatus;
using http::Method;
using http::ParseStatus;
using http::Reject;

// Option bits (input byte 1).
constexpr std::uint8_t kReadSizeMask = 0x03;  // largest read: 1, 8, 64 or 1024 bytes
constexpr std::uint8_t kMoveParser = 0x04;    // move the parser to a new owner after each unfinished read
constexpr std::uint8_t kFreshParser = 0x08;   // a new parser for each request instead of reset()
constexpr std::uint8_t kSmallLimits = 0x80;   // small head and chunked-data limits, picked by bits 4-6
constexpr std::array<std::size_t, 4> kMaxRead = {1, 8, 64, 1024};

struct Limits {
  std::size_t head = http::kDefaultHeadLimit;
  std::uint64_t chunkedData = http::kMaxDiscardedBody;
};

// The real limits cannot be reached within an input's size; small ones exercise their edges.
Limits limitsFor(std::uint8_t options) {
  if ((options & kSmallLimits) == 0) return {};
  const unsigned k = (options >> 4) & 7u;
  return {std::size_t{32} << k, std::uint64_t{4} << k};
}

enum class EventKind : std::uint8_t {
  Head,
  Rejected,
  HeadUnfinished,
  BodyDone,
  BodyMalformed,
  BodyTooLarge,
  BodyUnfinished
};

// One decision of the parser or the skipper, at the offset just past the bytes it took.
struct Event {
  EventKind kind = EventKind::HeadUnfinished;
  std::size_t end = 0;
  Reject reason = Reject::None;
  // For a head: what the connection acts on.
  std::string target;
  http::testing::HeadFacts facts;

  bool operator==(const Event&) const = default;
};

Event decision(EventKind kind, std::size_t end, Reject reason = Reject::None) {
  Event e;
  e.kind = kind;
  e.end = end;
  e.reason = reason;
  return e;
}

std::string describe(const std::vector<Event>& events) {
  std::string out;
  for (const Event& e : events) {
    out += "[kind " + std::to_string(static_cast<int>(e.kind)) + " end " + std::to_string(e.end);
    if (e.kind == EventKind::Rejected) out += " reason " + std::to_string(static_cast<int>(e.reason));
    if (e.kind == EventKind::Head) {
      out += " target '" + e.target.substr(0, 40) + "' framing " + std::to_string(static_cast<int>(e.facts.framing)) +
             " length " + std::to_string(e.facts.contentLength) + " close " + std::to_string(e.facts.connectionClose);
    }
    out += "] ";
  }
  return out;
}

// Hands out the bytes in reads, each copied into its own allocation of exactly its size and freed
// when the next read is taken: a parser that reads one byte past a read, or keeps a view into an
// earlier one, trips AddressSanitizer.
class Reads {
 public:
  Reads(std::string_view wire, fuzz::Rng* rng, std::size_t maxRead) : wire_(wire), rng_(rng), maxRead_(maxRead) {}

  // The next read; empty once every byte was handed out.
  std::string_view next() {
    buffer_.reset();
    if (offset_ == wire_.size()) return {};
    std::size_t n = rng_ == nullptr ? wire_.size() : 1 + static_cast<std::size_t>(rng_->below(maxRead_));
    n = std::min(n, wire_.size() - offset_);
    buffer_ = std::make_unique<char[]>(n);
    std::memcpy(buffer_.get(), wire_.data() + offset_, n);
    offset_ += n;
    return {buffer_.get(), n};
  }

 private:
  std::string_view wire_;
  fuzz::Rng* rng_;
  std::size_t maxRead_;
  std::size_t offset_ = 0;
  std::unique_ptr<char[]> buffer_;
};

void answerOk(http::Response& r, const http::Request&) noexcept { r.status = 200; }

const http::Router& router() {
  static const http::Router r = [] {
    http::Router built;
    built.handle("/", answerOk);
    return built;
  }();
  return r;
}

// The head [start, end) of the whole input was parsed as `head`: its target must be the bytes
// between the first two spaces of the request line, and it must end with an empty line.
void checkHeadBytes(std::string_view wire, std::size_t start, std::size_t end, const http::RequestHead& head) {
  const std::string_view bytes = wire.substr(start, end - start);
  std::size_t i = 0;
  while (i < bytes.size()) {  // empty lines before a request line are skipped
    if (bytes[i] == '\n')
      ++i;
    else if (bytes.substr(i, 2) == "\r\n")
      i += 2;
    else
      break;
  }
  const std::size_t firstSpace = bytes.find(' ', i);
  FUZZ_CHECK(firstSpace != std::string_view::npos);
  const std::size_t secondSpace = bytes.find(' ', firstSpace + 1);
  FUZZ_CHECK(secondSpace != std::string_view::npos);
  FUZZ_CHECK(!head.target.empty());
  FUZZ_CHECK(head.target == bytes.substr(firstSpace + 1, secondSpace - firstSpace - 1));
  FUZZ_CHECK(bytes.ends_with("\n\n") || bytes.ends_with("\n\r\n"));
  FUZZ_CHECK(head.framing != BodyFraming::Length || head.contentLength > 0);
  FUZZ_CHECK(!head.lengthWithChunked || head.framing == BodyFraming::Chunked);
}

// What cleaning promises for any path, and what the router relies on: it redirects exactly when
// cleaning changes the path, so "clean" and "unchanged by cleaning" must be the same thing.
void checkCleaning(std::string_view path) {
  const std::string clean = http::cleanPath(path);
  const std::string say = "path '" + std::string(path.substr(0, 80)) + "' cleaned to '" + clean.substr(0, 80) + "'";
  FUZZ_CHECK_SAY(clean.starts_with('/'), say);
  FUZZ_CHECK_SAY(http::isCleanPath(clean), say);
  FUZZ_CHECK_SAY(http::cleanPath(clean) == clean, say);
  FUZZ_CHECK_SAY(clean.find("//") == std::string::npos, say);
  FUZZ_CHECK_SAY(clean.find("/./") == std::string::npos && clean.find("/../") == std::string::npos, say);
  FUZZ_CHECK_SAY(!clean.ends_with("/.") && !clean.ends_with("/.."), say);
  FUZZ_CHECK_SAY(clean.ends_with('/') == (path.ends_with('/') || clean == "/"), say);
  FUZZ_CHECK_SAY(http::isCleanPath(path) == (clean == path), say);
}

// The path part of an origin-form or absolute-form target, as the router splits it.
std::string_view pathOf(std::string_view target) {
  if (!target.starts_with('/')) {
    const std::size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) return {};
    const std::size_t pathStart = target.find_first_of("/?", scheme + 3);
    if (pathStart == std::string_view::npos) return {};
    target.remove_prefix(pathStart);
  }
  return target.substr(0, target.find('?'));
}

void checkPaths(const http::RequestHead& head) {
  checkCleaning(head.target);  // any bytes at all
  const std::string_view path = pathOf(head.target);
  checkCleaning(path);
  std::string decoded;
  if (path.find('%') != std::string_view::npos && http::decodePath(path, decoded)) checkCleaning(decoded);

  // A redirect must lead to a target that is answered: following it must not redirect again,
  // and the Location value must be safe in a header: no controls, no spaces (the query is
  // carried over as sent, so bytes above 0x7f may appear).
  std::string location;
  http::RedirectSpace scratch;
  const http::Route first = router().route(head, location, scratch);
  // A target the parser found plain is routed without a second look: the full look must agree.
  http::RequestHead looked = head;
  looked.plainPath = false;
  std::string lookedLocation;
  const http::Route full = router().route(looked, lookedLocation, scratch);
  FUZZ_CHECK_SAY(full.kind == first.kind && full.handler == first.handler,
                 "target '" + std::string(head.target.substr(0, 80)) + "' plain " + std::to_string(head.plainPath));
  if (head.plainPath) FUZZ_CHECK(http::isCleanPath(head.target));
  if (first.kind != http::RouteKind::Redirect) return;
  FUZZ_CHECK(location == lookedLocation);
  const std::string say = "target '" + std::string(head.target.substr(0, 80)) + "' -> '" + location.substr(0, 80) + "'";
  FUZZ_CHECK_SAY(!location.empty(), say);
  for (const char c : location) FUZZ_CHECK_SAY(static_cast<unsigned char>(c) > 0x20 && c != 0x7f, say);
  http::RequestHead again = head;
  again.target = location;
  std::string secondLocation;
  const http::Route second = router().route(again, secondLocation, scratch);
  FUZZ_CHECK_SAY(second.kind != http::RouteKind::Redirect && second.kind != http::RouteKind::BadTarget, say);
}

Event headEvent(const http::RequestHead& head, std::size_t end) {
  Event e = decision(EventKind::Head, end);
  e.target = std::string(head.target);
  e.facts = http::testing::factsOf(head);
  return e;
}

// Feeds every byte through parser and skipper as a connection would: a head, its body if it has
// one, the next head from the byte after it. Stops at the first refusal or malformed body.
std::vector<Event> run(std::string_view wire, Reads& reads, std::uint8_t options) {
  const Limits limits = limitsFor(options);
  std::vector<Event> events;
  auto parser = std::make_unique<http::RequestParser>(limits.head);
  http::BodySkipper body;
  std::size_t pos = 0;        // offset of the first byte not yet taken
  std::size_t headStart = 0;  // where the current head began
  std::string_view chunk;
  for (;;) {
    if (chunk.empty()) {
      chunk = reads.next();
      if (chunk.empty()) {
        events.push_back(decision(EventKind::HeadUnfinished, pos));
        return events;
      }
    }
    const http::ParseStep step = parser->feed(chunk);
    FUZZ_CHECK(step.consumed <= chunk.size());
    if (step.status == ParseStatus::NeedMore) {
      FUZZ_CHECK(step.consumed == chunk.size());
      pos += chunk.size();
      chunk = {};
      if (options & kMoveParser) {
        // A connection moves an unfinished request from the loop's scratch into its own storage.
        auto moved = std::make_unique<http::RequestParser>();
        *moved = std::move(*parser);
        parser = std::move(moved);
      }
      continue;
    }
    if (step.status == ParseStatus::Rejected) {
      FUZZ_CHECK(step.reason != Reject::None);
      events.push_back(decision(EventKind::Rejected, pos + step.consumed, step.reason));
      const http::ParseStep again = parser->feed(chunk.substr(step.consumed));
      FUZZ_CHECK(again.status == ParseStatus::Rejected && again.consumed == 0 && again.reason == step.reason);
      return events;
    }
    FUZZ_CHECK(step.reason == Reject::None);
    pos += step.consumed;
    chunk.remove_prefix(step.consumed);
    const http::RequestHead& head = parser->head();
    checkHeadBytes(wire, headStart, pos, head);
    checkPaths(head);
    events.push_back(headEvent(head, pos));

    if (head.hasBody()) {
      const std::string target(head.target);
      const std::size_t bodyStart = pos;
      if (head.framing == BodyFraming::Length)
        body.startLength(head.contentLength);
      else
        body.startChunked(limits.chunkedData);
      http::BodyStep b;
      for (;;) {
        b = body.feed(chunk);
        FUZZ_CHECK(b.consumed <= chunk.size());
        pos += b.consumed;
        chunk.remove_prefix(b.consumed);
        if (b.status != BodyStatus::NeedMore) break;
        FUZZ_CHECK(chunk.empty());
        // The next read replaces this one, and the answer still needs the target.
        FUZZ_CHECK(parser->detachTarget());
        chunk = reads.next();
        if (chunk.empty()) {
          events.push_back(decision(EventKind::BodyUnfinished, pos));
          return events;
        }
      }
      const EventKind kind = b.status == BodyStatus::Done        ? EventKind::BodyDone
                             : b.status == BodyStatus::Malformed ? EventKind::BodyMalformed
                                                                 : EventKind::BodyTooLarge;
      events.push_back(decision(kind, pos));
      if (kind != EventKind::BodyDone) return events;
      // The answer is written now, from the head kept across the body's reads.
      FUZZ_CHECK(parser->head().target == target);
      if (parser->head().framing == BodyFraming::Length) FUZZ_CHECK(pos - bodyStart == parser->head().contentLength);
    }
    if (options & kFreshParser)
      parser = std::make_unique<http::RequestParser>(limits.head);
    else
      parser->reset();
    headStart = pos;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput in;
  if (!fuzz::readInput(data, size, in)) return 0;
  Reads whole(in.wire, nullptr, 0);
  const std::vector<Event> expected = run(in.wire, whole, in.options);
  fuzz::Rng rng(in.seed | std::uint64_t{in.options} << 8 | std::uint64_t{size} << 16);
  Reads split(in.wire, &rng, kMaxRead[in.options & kReadSizeMask]);
  const std::vector<Event> got = run(in.wire, split, in.options);
  FUZZ_CHECK_SAY(got == expected, "whole: " + describe(expected) + "\nsplit: " + describe(got));
  return 0;
}
