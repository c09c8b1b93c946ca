// Resumable request-head parser: one pass over each byte, whatever the split of the input.
#include "http/request_parser.h"

#include <algorithm>
#include <limits>

#include <arpa/inet.h>

#include "http/char_class.h"

namespace http {
namespace {

constexpr std::uint64_t kMaxLength = std::numeric_limits<std::uint64_t>::max();
// FNV-1a over the significant digits of a Content-Length too large to count.
constexpr std::uint64_t kHashStart = 0xcbf29ce484222325u;
constexpr std::uint64_t kHashPrime = 0x100000001b3u;

}  // namespace

// Member initialisers run first, then the assignment takes over, so the repair of the target view
// exists in one place.
RequestParser::RequestParser(RequestParser&& other) noexcept { *this = std::move(other); }

RequestParser& RequestParser::operator=(RequestParser&& other) noexcept {
  if (this == &other) return *this;
  headLimit_ = other.headLimit_;
  p_ = other.p_;
  targetStore_ = std::move(other.targetStore_);
  // A short target lives inside the string object itself, so the view must follow the move.
  if (p_.targetInStore && p_.state > State::Target) p_.head.target = targetStore_;
  // The source's progress was copied, views included, so it is cleared here. It keeps its own head
  // limit and can parse a new head.
  other.reset();
  return *this;
}

void RequestParser::reset() noexcept {
  p_ = Progress{};
  targetStore_.clear();
}

// Returns how many bytes of the chunk belong to this head; whatever follows them is left for the
// caller. Once a head has ended, further calls consume nothing and repeat the same verdict until
// reset().
ParseStep RequestParser::feed(std::string_view chunk) noexcept {
  if (p_.state == State::Done) return {p_.reject == Reject::None ? ParseStatus::Complete : ParseStatus::Rejected, 0, p_.reject};
  // Cannot wrap: each call adds at most this budget to headBytes. With a limit of 8192 and 8000
  // bytes already read, a chunk of 500 is cut to 192; a head that ends within them passes, even on
  // the last one.
  const std::size_t budget = headLimit_ - p_.headBytes;
  const std::string_view part = chunk.substr(0, std::min(chunk.size(), budget));
  // The old offset pointed into an earlier chunk. A target cut in two continues at the first byte
  // of this one.
  if (p_.state == State::Target) p_.targetStart = 0;
  std::size_t i = 0;
  const bool stopped = scan(part, i);
  p_.headBytes += i;
  if (!stopped) {
    // A cut chunk means the limit was reached before the head ended. A chunk that exactly uses up
    // the limit still asks for more, and the next byte to arrive is refused. Running out of memory
    // for the target gets the same answer.
    if (part.size() < chunk.size() || !keepTarget(part, part.size())) {
      p_.reject = Reject::HeadTooLarge;
      p_.state = State::Done;
      return {ParseStatus::Rejected, i, p_.reject};
    }
    return {ParseStatus::NeedMore, chunk.size(), Reject::None};
  }
  if (p_.reject != Reject::None) return {ParseStatus::Rejected, i, p_.reject};
  return {ParseStatus::Complete, i, Reject::None};
}

// The chunk is about to go away while the head is unfinished: copy what is known of the target.
bool RequestParser::keepTarget(std::string_view chunk, std::size_t end) noexcept {
  try {
    // The target is still open: append this chunk's piece. The head's view is not set yet, since a
    // later append may move the storage; scan sets it when the closing space arrives.
    if (p_.state == State::Target) {
      const std::string_view piece = chunk.substr(p_.targetStart, end - p_.targetStart);
      // Grow by a quarter, not double: still linear in the bytes received, and a crowd of long
      // targets holds little more than it sent.
      const std::size_t need = targetStore_.size() + piece.size();
      if (need > targetStore_.capacity()) growTargetStore(std::max(need, targetStore_.size() + targetStore_.size() / 4));
      targetStore_.append(piece);
      p_.targetInStore = true;
    } else if (p_.state > State::Target && !p_.targetInStore) {
      if (p_.head.target.size() > targetStore_.capacity()) {
        // Emptied first, so that growing does not copy the bytes of an older target along.
        targetStore_.clear();
        growTargetStore(p_.head.target.size());
      }
      targetStore_.assign(p_.head.target);
      p_.targetInStore = true;
      // Comes after the copy: until then the view still points into the chunk, and a failed
      // allocation leaves it that way.
      p_.head.target = targetStore_;
    }
    return true;
  } catch (...) {
    return false;
  }
}

// A reserve() below twice the capacity doubles it, so the grown storage is a new string of the
// exact capacity, moved in.
void RequestParser::growTargetStore(std::size_t capacity) {
  std::string grown;
  grown.reserve(capacity);
  grown.append(targetStore_);
  targetStore_ = std::move(grown);
}

// Returns true once the head has ended, accepted or refused, and false when the input ran out
// first; `i` is then the number of bytes consumed. All progress lives in p_, so the next chunk
// resumes in mid-word. A state that continues without advancing `i` hands the same byte to the
// next state.
bool RequestParser::scan(std::string_view s, std::size_t& i) noexcept {
  const std::size_t n = s.size();
  const auto reject = [this](Reject why) {
    p_.reject = why;
    p_.state = State::Done;
    return true;
  };
  const auto complete = [this] {
    // A head that is complete in form can still be refused here, which is why feed looks at the
    // reject reason after a stop.
    p_.reject = finish();
    p_.state = State::Done;
    return true;
  };
  while (i < n) {
    const char c = s[i];
    switch (p_.state) {
      case State::Start:  // empty lines before a request line are ignored
        if (c == '\r') {
          p_.state = State::StartLF;
          ++i;
        } else if (c == '\n') {
          ++i;
        } else {
          p_.state = State::Method;
        }
        continue;
      case State::StartLF:
        if (c != '\n') return reject(Reject::BadRequest);
        p_.state = State::Start;
        ++i;
        continue;
      case State::Method:
        while (i < n && isClass(static_cast<unsigned char>(s[i]), kToken)) pushWord(s[i++]);
        if (i == n) return false;
        if (s[i] != ' ' || p_.wordLen == 0) return reject(Reject::BadRequest);
        // A method that is none of these, or too long to store, is not refused here: head.method
        // just keeps its initial value. The comparison is case-sensitive, as the bytes were stored
        // unchanged.
        if (!p_.wordTooLong) {
          if (wordIs("GET")) p_.head.method = Method::Get;
          else if (wordIs("HEAD")) p_.head.method = Method::Head;
          else if (wordIs("CONNECT")) p_.head.method = Method::Connect;
          else if (wordIs("OPTIONS")) p_.head.method = Method::Options;
        }
        p_.state = State::Target;
        p_.targetStart = ++i;
        continue;
      case State::Target: {
        std::size_t j = i;
        while (j < n && isClass(static_cast<unsigned char>(s[j]), kTarget)) ++j;
        i = j;
        if (i == n) return false;
        if (s[i] != ' ') return reject(Reject::BadRequest);
        // The target began in an earlier chunk. For "GET /in" followed by "dex HTTP/1.1", the
        // store holds "/in", targetStart is 0 and `i` is 3, so "dex" is appended and the view
        // covers "/index".
        if (p_.targetInStore) {
          if (!keepTarget(s, i)) return reject(Reject::HeadTooLarge);
          p_.head.target = targetStore_;
        } else {
          // The usual case copies nothing: the view points into the caller's chunk and is good
          // only as long as that buffer is.
          p_.head.target = s.substr(p_.targetStart, i - p_.targetStart);
        }
        if (p_.head.target.empty()) return reject(Reject::BadRequest);
        p_.state = State::Version;
        ++i;
        continue;
      }
      case State::Version: {
        static constexpr std::string_view kPrefix = "HTTP/";
        const bool digit = c >= '0' && c <= '9';
        // versionPos counts the bytes of "HTTP/1.1" across chunks: 0 to 4 are the prefix, 5 the
        // major digit, 6 the dot, 7 the minor digit, 8 the line end.
        if (p_.versionPos < kPrefix.size()) {
          if (c != kPrefix[p_.versionPos]) return reject(Reject::BadRequest);
        } else if (p_.versionPos == 5) {
          if (!digit) return reject(Reject::BadRequest);
          // Any digit passes for now; finish() refuses a major version other than 1 with a reason
          // of its own.
          p_.versionMajor = static_cast<std::uint8_t>(c - '0');
        } else if (p_.versionPos == 6) {
          if (c != '.') return reject(Reject::BadRequest);
        } else if (p_.versionPos == 7) {
          if (!digit) return reject(Reject::BadRequest);
          // Minor versions above 1 are treated as 1, so "HTTP/1.7" is handled like "HTTP/1.1".
          p_.head.versionMinor = c == '0' ? 0 : 1;
        } else {
          if (c == '\r') p_.state = State::RequestLineLF;
          else if (c == '\n') p_.state = State::HeaderStart;
          else return reject(Reject::BadRequest);
        }
        ++p_.versionPos;
        ++i;
        continue;
      }
      case State::RequestLineLF:
        if (c != '\n') return reject(Reject::BadRequest);
        p_.state = State::HeaderStart;
        ++i;
        continue;
      case State::HeaderStart:
        if (c == '\r') {
          p_.state = State::FinalLF;
          ++i;
          continue;
        }
        if (c == '\n') {
          // Counts the final line feed as part of the head, so the caller's remaining bytes start
          // at the body or the next request.
          ++i;
          return complete();
        }
        // A leading space or tab is a folded line, a leading colon an empty name: both refused.
        if (!isClass(static_cast<unsigned char>(c), kToken)) return reject(Reject::BadRequest);
        // The word buffer is shared by the method, header names and values; without this the name
        // would be appended to what came before.
        p_.wordLen = 0;
        p_.wordTooLong = false;
        p_.state = State::Name;
        continue;
      case State::Name:
        while (i < n && isClass(static_cast<unsigned char>(s[i]), kToken)) pushWord(lowerAscii(s[i++]));
        if (i == n) return false;
        if (s[i] != ':') return reject(Reject::BadRequest);  // includes whitespace before the colon
        p_.field = Field::Other;
        if (!p_.wordTooLong) {
          if (wordIs("host")) p_.field = Field::Host;
          else if (wordIs("content-length")) p_.field = Field::ContentLength;
          else if (wordIs("transfer-encoding")) p_.field = Field::TransferEncoding;
          else if (wordIs("connection")) p_.field = Field::Connection;
          else if (wordIs("expect")) p_.field = Field::Expect;
        }
        // Must follow the choice of field, because the Host and Transfer-Encoding lines are
        // counted by it.
        startValue();
        p_.state = State::ValueStart;
        ++i;
        continue;
      case State::ValueStart:
        if (c == ' ' || c == '\t') {
          ++i;
          continue;
        }
        // The byte is not consumed, so an empty value such as "Host:" also passes through Value
        // and is closed by endValue.
        p_.state = State::Value;
        continue;
      case State::Value:
        if (p_.field == Field::Other) {
          while (i < n && isClass(static_cast<unsigned char>(s[i]), kFieldValue)) ++i;
        } else {
          while (i < n && isClass(static_cast<unsigned char>(s[i]), kFieldValue)) valueByte(s[i++]);
        }
        if (i == n) return false;
        if (s[i] == '\r') {
          p_.state = State::HeaderLF;
        } else if (s[i] == '\n') {
          endValue();
          p_.state = State::HeaderStart;
        } else {
          return reject(Reject::BadRequest);  // a control byte in a value
        }
        ++i;
        continue;
      case State::HeaderLF:
        if (c != '\n') return reject(Reject::BadRequest);
        endValue();
        p_.state = State::HeaderStart;
        ++i;
        continue;
      case State::FinalLF:
        if (c != '\n') return reject(Reject::BadRequest);
        ++i;
        return complete();
      case State::Done:
        return true;
    }
  }
  return false;
}

// An overlong word is cut and flagged, not refused. Check wordTooLong before trusting wordIs,
// which sees only the stored part.
void RequestParser::pushWord(char c) noexcept {
  if (p_.wordLen < kWordMax) p_.word[p_.wordLen++] = c;
  else p_.wordTooLong = true;
}

bool RequestParser::wordIs(std::string_view lower) const noexcept {
  return std::string_view(p_.word, p_.wordLen) == lower;
}

void RequestParser::startValue() noexcept {
  p_.wordLen = 0;
  p_.wordTooLong = false;
  p_.sawSpace = false;
  p_.lengthValue = 0;
  p_.lengthHash = kHashStart;
  p_.lengthSaturated = false;
  p_.lengthSawDigit = false;
  p_.hostPart = HostPart::Start;
  // Stops at 2, since only none, one or several matter; repeated lines cannot wrap the counter.
  if (p_.field == Field::Host && p_.hostCount < 2) ++p_.hostCount;
  if (p_.field == Field::TransferEncoding && p_.transferEncodingCount < 2) ++p_.transferEncodingCount;
}

void RequestParser::valueByte(char c) noexcept {
  const bool space = c == ' ' || c == '\t';
  switch (p_.field) {
    case Field::Host:
      // Whitespace is fine at the end of the value, but any byte after it spoils the host.
      if (space) p_.sawSpace = true;
      else if (p_.sawSpace) p_.hostPart = HostPart::Bad;
      else hostByte(c);
      return;
    case Field::ContentLength:
      if (space) {
        p_.sawSpace = true;
      } else if (c < '0' || c > '9' || p_.sawSpace) {
        p_.wordTooLong = true;  // this line's value is not a plain decimal number
      } else {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        p_.lengthSawDigit = true;
        // Tests before multiplying, so nothing wraps. The maximum ends in 1615: after
        // 1844674407370955161 a digit 5 still fits exactly, while a 6 saturates.
        if (p_.lengthSaturated || p_.lengthValue > (kMaxLength - digit) / 10) {
          p_.lengthSaturated = true;
          p_.lengthValue = kMaxLength;
        } else {
          p_.lengthValue = p_.lengthValue * 10 + digit;
        }
        if (p_.lengthValue != 0) p_.lengthHash = (p_.lengthHash ^ digit) * kHashPrime;  // leading zeros skipped
      }
      return;
    case Field::Connection:
      if (c == ',') {
        endConnectionToken();
      } else if (space) {
        p_.sawSpace = p_.wordLen > 0 || p_.wordTooLong;
      } else {
        if (p_.sawSpace) p_.wordTooLong = true;  // "keep alive" is not a token
        pushWord(lowerAscii(c));
      }
      return;
    case Field::TransferEncoding:
    case Field::Expect:
      if (space) {
        p_.sawSpace = true;
      } else {
        // Inner whitespace becomes one space and trailing whitespace is dropped: "100-continue "
        // still matches, "gzip chunked" does not pass for "chunked".
        if (p_.sawSpace) pushWord(' ');
        p_.sawSpace = false;
        pushWord(lowerAscii(c));
      }
      return;
    case Field::Other:
      return;
  }
}

void RequestParser::endConnectionToken() noexcept {
  if (!p_.wordTooLong) {
    // Flags are only ever set, so tokens add up over a list and over several Connection lines;
    // empty tokens match nothing.
    if (wordIs("close")) p_.head.connectionClose = true;
    else if (wordIs("keep-alive")) p_.head.connectionKeepAlive = true;
  }
  p_.wordLen = 0;
  p_.wordTooLong = false;
  p_.sawSpace = false;
}

void RequestParser::endValue() noexcept {
  switch (p_.field) {
    case Field::ContentLength: {
      // Two lengths too large to count could only be confused by a collision of their hashes;
      // both are far above what is skipped, so the body would stay unread either way.
      const bool differs = p_.sawContentLength &&
                           (p_.lengthValue != p_.head.contentLength || p_.lengthSaturated != p_.firstLengthSaturated ||
                            p_.lengthHash != p_.firstLengthHash);
      // Never set back to true here, so one bad or differing line spoils the length for good.
      // Lines "5" and "05" agree, "5" and "6" do not.
      if (p_.wordTooLong || !p_.lengthSawDigit || differs) p_.contentLengthValid = false;
      p_.head.contentLength = p_.lengthValue;
      p_.firstLengthHash = p_.lengthHash;
      p_.firstLengthSaturated = p_.lengthSaturated;
      p_.sawContentLength = true;
      return;
    }
    case Field::TransferEncoding:
      // Only a single line holding exactly "chunked" counts; a second line makes the count 2 and
      // clears this again.
      p_.transferEncodingChunked = p_.transferEncodingCount == 1 && !p_.wordTooLong && wordIs("chunked");
      return;
    case Field::Expect:
      if (!p_.wordTooLong && wordIs("100-continue")) p_.head.expectContinue = true;
      else if (p_.wordLen > 0 || p_.wordTooLong) p_.expectOther = true;
      return;
    case Field::Connection:
      endConnectionToken();
      return;
    case Field::Host:
      // Complete forms only: not inside an escape or a bracket.
      if (p_.hostPart != HostPart::Start && p_.hostPart != HostPart::Name && p_.hostPart != HostPart::LiteralEnd &&
          p_.hostPart != HostPart::Port) {
        p_.hostValid = false;
      }
      return;
    case Field::Other:
      return;
  }
}

// One byte of a Host value, whitespace aside: host [":" port], where the port is digits (maybe
// none) and the host a reg-name (unreserved, sub-delims, %XX; an IPv4 address is one too) or an
// IP literal in brackets. Anything else spoils the value for good.
void RequestParser::hostByte(char c) noexcept {
  const auto u = static_cast<unsigned char>(c);
  switch (p_.hostPart) {
    case HostPart::Start:
      if (c == '[') {
        p_.hostPart = HostPart::Literal;
        p_.literalLen = 0;
        return;
      }
      p_.hostPart = HostPart::Name;
      [[fallthrough]];
    case HostPart::Name:
      if (c == '%') p_.hostPart = HostPart::Escape1;
      else if (c == ':') p_.hostPart = HostPart::Port;
      else if (!isClass(u, kRegName)) p_.hostPart = HostPart::Bad;
      return;
    case HostPart::Escape1:
      p_.hostPart = isClass(u, kHex) ? HostPart::Escape2 : HostPart::Bad;
      return;
    case HostPart::Escape2:
      p_.hostPart = isClass(u, kHex) ? HostPart::Name : HostPart::Bad;
      return;
    case HostPart::Literal:
      if (c == ']') p_.hostPart = literalIsValid() ? HostPart::LiteralEnd : HostPart::Bad;
      else if (p_.literalLen < kLiteralMax) p_.literal[p_.literalLen++] = c;
      else p_.hostPart = HostPart::Bad;
      return;
    case HostPart::LiteralEnd:
      p_.hostPart = c == ':' ? HostPart::Port : HostPart::Bad;
      return;
    case HostPart::Port:
      if (c < '0' || c > '9') p_.hostPart = HostPart::Bad;
      return;
    case HostPart::Bad:
      return;
  }
}

// The text between the brackets: an IPv6 address, or "v" HEXDIG+ "." then unreserved,
// sub-delims and colons.
bool RequestParser::literalIsValid() const noexcept {
  const std::string_view text(p_.literal, p_.literalLen);
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) {
    std::size_t i = 1;
    while (i < text.size() && isClass(static_cast<unsigned char>(text[i]), kHex)) ++i;
    // Needs a hex digit, the dot and at least one byte after it: "v1.a" passes, "v1." and "v.a"
    // fail. The length test comes before text[i] is read.
    if (i == 1 || i + 1 >= text.size() || text[i] != '.') return false;
    for (++i; i < text.size(); ++i) {
      if (!isClass(static_cast<unsigned char>(text[i]), kRegName) && text[i] != ':') return false;
    }
    return true;
  }
  char address[kLiteralMax + 1];
  text.copy(address, text.size());
  address[text.size()] = '\0';
  in6_addr parsed;
  return inet_pton(AF_INET6, address, &parsed) == 1;
}

// The checks that need the whole head, in the order a client is best told about them.
Reject RequestParser::finish() noexcept {
  if (p_.versionMajor != 1) return Reject::VersionNotSupported;
  // Transfer-Encoding decides the framing when both headers are present; the Content-Length is
  // then not validated, only noted in lengthWithChunked.
  if (p_.transferEncodingCount > 0) {
    if (!p_.transferEncodingChunked) return Reject::UnsupportedTransferEncoding;
    p_.head.framing = BodyFraming::Chunked;
    p_.head.lengthWithChunked = p_.sawContentLength;
  } else if (p_.sawContentLength) {
    if (!p_.contentLengthValid) return Reject::BadRequest;
    // A length of 0 means no body, so nothing has to be skipped.
    p_.head.framing = p_.head.contentLength > 0 ? BodyFraming::Length : BodyFraming::None;
  }
  if (p_.hostCount > 1) return Reject::TooManyHosts;
  // HTTP/1.0 requests and CONNECT may leave Host out, but one they do send must still be well
  // formed.
  if (p_.hostCount == 0 && !p_.head.isHttp10() && p_.head.method != Method::Connect) return Reject::MissingHost;
  if (p_.hostCount == 1 && !p_.hostValid) return Reject::MalformedHost;
  if (p_.expectOther) return Reject::ExpectationFailed;
  return Reject::None;
}

}  // namespace http
