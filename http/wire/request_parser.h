// Bytes -> request head: a resumable state machine over the bytes as they arrive, with a straight
// read first for the usual head that arrives whole. No I/O, and no allocation unless a request
// target spans reads. Header fields are checked as they pass and dropped; only the facts that
// decide routing, framing and persistence are kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/limits.h"

namespace http {

// A target from this length on is kept in a mapping of its own, which goes back whole when the
// request ends: the short blocks of a crowd of long targets growing together would otherwise
// leave the allocator's heaps holding the steps they outgrew, uncounted.
inline constexpr std::size_t kTargetMappedFrom = 4096;

// The mapping a long target was kept in, kept back by a loop for its next long target once the
// last one is done with it. The pages of a fresh mapping cost more to touch the first time than
// the bytes copied into them; those of a kept one are the process's already, so a long target
// that is copied again costs what its bytes cost. What it holds is its owner's to count
// (heldBytes), and to give back when memory is short (release). One loop's parsers share one,
// on that loop's thread only.
class TargetReserve {
 public:
  TargetReserve() noexcept = default;
  TargetReserve(const TargetReserve&) = delete;
  TargetReserve& operator=(const TargetReserve&) = delete;
  ~TargetReserve() { release(); }
  bool isHeld() const noexcept { return data_ != nullptr; }
  // The pages of the kept mapping that were written: what the process holds for it.
  std::size_t heldBytes() const noexcept;
  void release() noexcept;

 private:
  friend class RequestParser;
  char* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t written_ = 0;
};

// The largest request line plus header accepted unless a server sets its own.
inline constexpr std::size_t kDefaultHeadLimit = kHeadLimit;

enum class Method : std::uint8_t { Other, Get, Head, Connect, Options };

// Why a request was refused; one table maps each reason to its answer.
enum class Reject : std::uint8_t {
  None,
  BadRequest,
  MissingHost,
  TooManyHosts,
  MalformedHost,
  HeadTooLarge,
  UnsupportedTransferEncoding,
  ExpectationFailed,
  VersionNotSupported,
};

enum class BodyFraming : std::uint8_t { None, Length, Chunked };

struct RequestHead {
  Method method = Method::Other;
  std::string_view target;           // valid until the next feed() or reset()
  bool plainPath = false;            // a path the router may serve as it stands: see scanTarget
  std::uint8_t versionMinor = 1;     // 0 for HTTP/1.0; any later 1.x counts as 1
  bool connectionClose = false;      // "Connection: close" was among the tokens
  bool connectionKeepAlive = false;  // "Connection: keep-alive" was among the tokens
  bool expectContinue = false;       // "Expect: 100-continue"
  bool lengthWithChunked = false;    // both Transfer-Encoding and Content-Length: close afterwards
  BodyFraming framing = BodyFraming::None;
  std::uint64_t contentLength = 0;  // when framing is Length

  bool isHttp10() const noexcept { return versionMinor == 0; }
  // The persistence rules: HTTP/1.1 stays open unless asked to close; HTTP/1.0 only on request.
  bool wantsClose() const noexcept { return connectionClose || (isHttp10() && !connectionKeepAlive); }
  bool hasBody() const noexcept { return framing != BodyFraming::None; }
};

enum class ParseStatus : std::uint8_t { Complete, NeedMore, Rejected };

// The one grammar for where a request names its host, the Host field and the authority of an
// absolute-form target alike: host [":" port], the host a reg-name (unreserved, sub-delims, %XX;
// an IPv4 address is one too, and it may be empty) or an IP literal in brackets, the port digits
// (maybe none). No userinfo. Resumable at any byte; whitespace is the caller's business.
class AuthorityCheck {
 public:
  void start() noexcept {
    part_ = Part::Start;
    literalLen_ = 0;
  }
  // Takes bytes from `i` on while they continue the authority, and returns the offset of the
  // first that does not (n when all did). That byte spoils the check unless it is whitespace or
  // a control byte, which end an authority and are the caller's to judge.
  std::size_t take(const char* data, std::size_t i, std::size_t n) noexcept;
  void spoil() noexcept { part_ = Part::Bad; }
  // True when what was taken is a whole authority: not inside an escape or a bracket.
  bool isComplete() const noexcept {
    return part_ == Part::Start || part_ == Part::Name || part_ == Part::LiteralEnd || part_ == Part::Port;
  }

 private:
  enum class Part : std::uint8_t { Start, Name, Escape1, Escape2, Literal, LiteralEnd, Port, Bad };
  // An IPv6 address with an IPv4 tail is at most 45 bytes; longer IPvFuture literals are refused.
  static constexpr std::size_t kLiteralMax = 64;
  bool literalIsValid() const noexcept;
  std::size_t stopAt(unsigned char c, std::size_t i) noexcept;
  // What take() does for the usual start of a Host value, decided in one step: a name or IPv4
  // address, maybe a port, and the byte that ends it all within sixteen bytes. Returns where it
  // ended, or `i` with nothing taken when take() must look at the bytes. The parser's shortcut,
  // defined and built into it in request_parser.cpp.
  friend class RequestParser;
  inline std::size_t takeCommon(const char* data, std::size_t i, std::size_t n) noexcept;

  Part part_ = Part::Start;
  std::uint8_t literalLen_ = 0;
  char literal_[kLiteralMax]{};  // meaningful up to literalLen_
};

// A whole authority, by the grammar above.
bool isAuthority(std::string_view text) noexcept;
// Absolute form, "scheme://authority[/path][?query]": the scheme and the authority, which ends at
// the first "/", "?" or "#". False for a target in any other form.
bool splitAbsoluteTarget(std::string_view target, std::string_view& scheme, std::string_view& authority) noexcept;

struct ParseStep {
  ParseStatus status = ParseStatus::NeedMore;
  std::size_t consumed = 0;      // bytes of this chunk that belong to the head
  Reject reason = Reject::None;  // why, when Rejected
};

class RequestParser {
 public:
  // `reserve`, when given, keeps the mapping of a long target for the next one (TargetReserve).
  explicit RequestParser(std::size_t headLimit = kDefaultHeadLimit, TargetReserve* reserve = nullptr) noexcept
      : headLimit_(headLimit), targetStore_(headLimit, reserve) {}
  RequestParser(RequestParser&& other) noexcept;
  RequestParser& operator=(RequestParser&& other) noexcept;
  ~RequestParser();

  // Consumes bytes of one request head. Complete: head() is valid and `consumed` bytes were the
  // head's; NeedMore: every byte was consumed, call again with the next chunk; Rejected: stop.
  ParseStep feed(std::string_view chunk) noexcept;
  const RequestHead& head() const noexcept { return p_.head; }
  // Makes ready for the next request; keeps the target storage for reuse, unless it is long and
  // the target was not a plain path. Only a mapping kept so goes to the reserve: one of a request
  // cut short goes back to the system with its parser.
  void reset() noexcept {
    if (targetStore_.isMapped()) [[unlikely]]
      releaseLongTarget();
    p_ = Progress{};
    targetStore_.clear();
  }
  // True once any byte of a request has been consumed, other than whole empty lines before it.
  bool hasStarted() const noexcept { return p_.state > State::Start; }
  // True when nothing has been fed since the last reset: not even empty lines.
  bool isPristine() const noexcept { return p_.state == State::Start && p_.headBytes == 0; }
  // Once the head is complete: copies the target out of the chunk it points into, so the chunk's
  // memory may be reused. False when there is no memory for it.
  bool detachTarget() noexcept { return p_.state <= State::Target || keepTarget({}, 0); }
  // Bytes held for a target that spans reads.
  std::size_t heldBytes() const noexcept { return targetStore_.heldBytes(); }
  // Where a long target's mapping goes back to when done with, for the next parser made alike.
  TargetReserve* reserve() const noexcept { return targetStore_.reserve(); }

 private:
  enum class State : std::uint8_t {
    Start,
    StartLF,
    Method,
    Target,
    Version,
    RequestLineLF,
    HeaderStart,
    Name,
    ValueStart,
    Value,
    HeaderLF,
    FinalLF,
    Done,
  };
  enum class Field : std::uint8_t { Other, Host, ContentLength, TransferEncoding, Connection, Expect };
  static constexpr std::size_t kWordMax = 20;  // the longest name or token compared, with room

  // Two readers, one set of rules. scanUsualHead reads the usual head whole in one chunk straight
  // through, and owns only that shape: a method of letters, an origin-form target, HTTP/1.1 or
  // HTTP/1.0, CRLF line ends, the head ending in the chunk. It gives up on anything else, with
  // nothing kept, and scan reads the bytes again. scan, the state machine, owns the rest: a head
  // at any split (resuming where a chunk ended, gathering a word the chunk cut), bare LF line
  // ends, empty lines before the request line, the head limit, and every refusal.
  // What the parts of a head mean is neither reader's: each rule is one of the steps below, which
  // both call: the target (takeTarget), the version (takeVersion), a header name and the field it
  // names (nameAt, fieldOf), the whitespace before a value, a value and its meaning (beginValue,
  // takeValue, valueSpan, endLine), and the checks on the whole head (finish). One shortcut is
  // scanUsualHead's alone: the Host line most clients send, taken at once (takeUsualHostLine).
  // The whole-vs-split test holds the readers to the same verdict.
  // The steps every request takes are declared inline: they are defined in request_parser.cpp,
  // the only place that calls them, and built into their callers there.
  inline std::size_t scanUsualHead(const char* data, std::size_t i, std::size_t n) noexcept;
  inline bool takeTarget(std::string_view target, bool plain) noexcept;
  inline void takeVersion(std::uint8_t major, int minor) noexcept;
  inline std::size_t nameAt(const char* data, std::size_t i, std::size_t n, Field* field) noexcept;
  inline std::size_t takeUsualHostLine(const char* data, std::size_t i, std::size_t n) noexcept;
  inline void beginValue(Field field) noexcept;
  inline std::size_t takeValue(const char* data, std::size_t i, std::size_t n) noexcept;
  inline void endLine() noexcept;
  static inline Field fieldOf(std::string_view name) noexcept;
  inline void startValue() noexcept;
  inline void endValue() noexcept;
  inline Reject finish() noexcept;

  ParseStep feedStates(std::string_view chunk) noexcept;
  std::size_t scan(std::string_view chunk, std::size_t i) noexcept;
  std::size_t versionBytes(std::string_view chunk, std::size_t i) noexcept;
  std::string_view gatherWord(std::string_view chunk, std::size_t start, std::size_t end, bool lower) noexcept;
  void valueSpan(std::string_view chunk, std::size_t from, std::size_t to) noexcept;
  bool connectionTokenWhole(std::string_view value) noexcept;
  void lengthByte(char c) noexcept;
  void endConnectionToken() noexcept;
  void pushWord(char c) noexcept;
  bool wordIs(std::string_view lower) const noexcept;
  bool keepTarget(std::string_view chunk, std::size_t end) noexcept;
  std::size_t stepTarget(const char* data, std::size_t i, std::size_t n) noexcept;

  std::size_t headLimit_;
  // What a request has shown so far: reset as a whole between requests.
  struct Progress {
    std::size_t headBytes = 0;
    State state = State::Start;
    Field field = Field::Other;
    Reject reject = Reject::None;
    std::uint8_t versionPos = 0;
    std::uint8_t versionMajor = 0;
    std::uint8_t wordLen = 0;
    // A word that matches nothing, each for its own reason: one gathered past kWordMax; a
    // Connection token with whitespace inside ("keep alive"); a Content-Length value that is not
    // a plain decimal number.
    bool wordOverflow = false;
    bool tokenSplit = false;
    bool lengthMalformed = false;
    bool sawSpace = false;  // whitespace inside a value whose meaning ends at whitespace
    bool targetInStore = false;
    bool targetAfterSlash = false;  // the last target byte of an earlier chunk was "/"

    std::uint8_t hostCount = 0;
    bool hostValid = true;
    bool targetAuthorityValid = true;  // an absolute-form target names a host as Host would
    std::uint8_t transferEncodingCount = 0;
    bool transferEncodingChunked = false;
    bool sawContentLength = false;
    bool contentLengthValid = true;
    bool expectOther = false;
    RequestHead head{};
  };
  Progress p_;
  void releaseLongTarget() noexcept;
  // What the target or a value builds up as it is read: each field is set where that part of
  // the head begins, or before it is first read, so nothing here needs clearing between requests.
  struct Running {
    std::size_t targetStart = 0;  // where the target began in the current chunk
    // The Content-Length value on the current line. One too large to count saturates; its digits
    // then tell it apart from another line's by a hash of them.
    std::uint64_t lengthValue = 0;
    std::uint64_t lengthHash = 0;
    bool lengthSaturated = false;
    bool lengthSawDigit = false;
    std::uint64_t firstLengthHash = 0;  // meaningful once a Content-Length was seen
    bool firstLengthSaturated = false;
  };
  Running r_;
  // Bytes gathered while they span reads: meaningful only up to p_.wordLen, and the Host value's
  // check from the start of that value on, so not cleared between requests.
  struct Gathered {
    char word[kWordMax];
    AuthorityCheck host;
  };
  Gathered g_{};

  // The target, when it spans reads: a block from malloc while it is short, a mapping of its own
  // once it is long (from kTargetMappedFrom on), taken from the reserve when it holds one. Each
  // byte is copied in from its read, and a long target at most once more, into the mapping.
  class TargetStore {
   public:
    explicit TargetStore(std::size_t limit, TargetReserve* reserve = nullptr) noexcept
        : limit_(limit), reserve_(reserve) {}
    TargetStore(TargetStore&& other) noexcept;
    TargetStore& operator=(TargetStore&& other) noexcept;
    ~TargetStore();
    std::string_view view() const noexcept { return {data_, size_}; }
    TargetReserve* reserve() const noexcept { return reserve_; }
    // What the process holds for it: the block, or the pages of the mapping written so far.
    std::size_t heldBytes() const noexcept;
    void clear() noexcept { size_ = 0; }
    bool isMapped() const noexcept { return mapped_; }
    // Gives back what is held: a mapping to the reserve (when asked and it is empty), or else to
    // the system.
    void release(bool toReserve = true) noexcept;
    // False when there is no memory for the bytes; what was held stays as it was.
    bool append(std::string_view piece) noexcept;
    // How many bytes more the mapping's held pages take, for a caller that writes them at end()
    // and then commits them: no pages are taken and nothing moves. None for a block from malloc.
    std::size_t heldRoom() const noexcept { return mapped_ ? written_ - size_ : 0; }
    char* end() const noexcept { return data_ + size_; }
    void commit(std::size_t count) noexcept { size_ += count; }
    bool assign(std::string_view text) noexcept;

   private:
    bool grow(std::size_t need) noexcept;
    bool map(std::size_t need) noexcept;
    void takePages(std::size_t from, std::size_t to) noexcept;
    bool takeReserved(std::size_t capacity) noexcept;
    std::size_t limit_ = 0;  // the most a target can be: the head limit
    TargetReserve* reserve_ = nullptr;
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    std::size_t written_ = 0;  // the most bytes held since the block was taken
    bool mapped_ = false;
  };
  TargetStore targetStore_;
};

}  // namespace http
