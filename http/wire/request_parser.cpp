// Request-head parser: a straight read for the usual head that arrives whole, and a state machine,
// resumable at any byte, for every other; both skip runs of ordinary bytes sixteen at a time.
#include "http/wire/request_parser.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include <arpa/inet.h>
#include <sys/mman.h>

#include "http/wire/char_class.h"

namespace http {
namespace {

constexpr std::uint64_t kMaxLength = std::numeric_limits<std::uint64_t>::max();
// FNV-1a over the significant digits of a Content-Length too large to count.
constexpr std::uint64_t kHashStart = 0xcbf29ce484222325u;
constexpr std::uint64_t kHashPrime = 0x100000001b3u;
// The smallest block a target store takes, so that the memory count (allocatedSize), which takes
// smaller ones to live inside a string object, counts every block.
constexpr std::size_t kSmallest = 16;
constexpr std::size_t kPage = 4096;

// A few bytes as one word, for comparing them at once; a literal's word is folded at compile time.
template <class Word>
Word wordAt(const char* p) noexcept {
  Word w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// The functions marked always_inline are on the path of every request: there a call, with the
// registers it saves, costs more than their bodies (bench/parser_bench.sh counts it).

// Where a header name that begins at `i` ends, when the name is made of letters, digits and "-"
// and its colon lies within the sixteen bytes from `i`: the offset of the colon. Otherwise `i`,
// and the caller scans the name by its class. Such a name is a token, so no further check.
[[gnu::always_inline]] inline std::size_t commonNameEnd(const char* data, std::size_t i, std::size_t n) noexcept {
#if defined(__SSE2__)
  if (n < 16) return i;
  unsigned skipped = 0;
  const __m128i v = blockAt(data, i, n, &skipped);
  const unsigned colon = static_cast<unsigned>(__builtin_ctz(marksFrom(_mm_cmpeq_epi8(v, splat(':')), skipped)));
  if (colon >= 16 - skipped) return i;  // no colon in the block, or the text ends first
  const unsigned common = laneMask(_mm_or_si128(letterOrDigitLanes(v), _mm_cmpeq_epi8(v, splat('-')))) >> skipped;
  return (~common & ((1u << colon) - 1)) == 0 ? i + colon : i;
#else
  (void)data;
  (void)n;
  return i;
#endif
}

// Where a Host value begins that most clients send: a name or IPv4 address of letters, digits,
// "-" and ".", maybe ":" and digits after it, ended by whitespace or a control byte within the
// sixteen bytes from `i`. Returns where it ends, with `*port` telling whether the ":" was there;
// otherwise `i`, and the caller takes the bytes by the full grammar.
[[gnu::always_inline]] inline std::size_t commonHostEnd(const char* data, std::size_t i, std::size_t n,
                                                        bool* port) noexcept {
#if defined(__SSE2__)
  if (n < 16) return i;
  unsigned skipped = 0;
  const __m128i v = blockAt(data, i, n, &skipped);
  const __m128i digit = inRange(v, '0', '9');
  const __m128i letter = inRange(_mm_or_si128(v, splat(0x20)), 'a', 'z');
  const unsigned name = laneMask(_mm_or_si128(_mm_or_si128(letter, digit), inRange(v, '-', '.'))) >> skipped;
  const unsigned left = 16 - skipped;  // bytes of the block from `i` on
  const auto end = static_cast<unsigned>(__builtin_ctz(~name));
  if (end == 0 || end >= left) return i;
  unsigned stop = end;
  *port = data[i + end] == ':';
  if (*port) {
    const unsigned digits = laneMask(digit) >> skipped;
    stop = end + 1 + static_cast<unsigned>(__builtin_ctz(~(digits >> (end + 1))));
    if (stop >= left) return i;
  }
  const auto c = static_cast<unsigned char>(data[i + stop]);
  return c <= 0x20 || c == 0x7f ? i + stop : i;
#else
  (void)data;
  (void)n;
  (void)port;
  return i;
#endif
}

// "GET " from `i`: the method most requests have, known without a scan for its end.
[[gnu::always_inline]] inline bool isGetAt(const char* data, std::size_t i, std::size_t n) noexcept {
  return n - i > 3 && wordAt<std::uint32_t>(data + i) == wordAt<std::uint32_t>("GET ");
}

// The usual version and line end, "HTTP/1.1\r\n" or "HTTP/1.0\r\n", whole from `i`: the minor
// version; -1 for anything else, or fewer bytes, which the caller reads byte by byte.
[[gnu::always_inline]] inline int usualVersionAt(const char* data, std::size_t i, std::size_t n) noexcept {
  if (n - i < 10 || wordAt<std::uint16_t>(data + i + 8) != wordAt<std::uint16_t>("\r\n")) return -1;
  const auto word = wordAt<std::uint64_t>(data + i);
  if (word == wordAt<std::uint64_t>("HTTP/1.1")) return 1;
  return word == wordAt<std::uint64_t>("HTTP/1.0") ? 0 : -1;
}

// Where the colon after a header name that begins at `i` lies, when the name is whole in the text
// and a colon follows it; otherwise `i`. A name is a token; this is the scan for names that are
// not of letters, digits and "-" with the colon within sixteen bytes, kept out of the usual path.
[[gnu::noinline]] std::size_t longNameColon(const char* data, std::size_t i, std::size_t n) noexcept {
  const std::size_t end = skipClass(data, i, n, kToken, tokenStops);
  return end > i && end < n && data[end] == ':' ? end : i;
}

// The same, with the usual names, of letters, digits and "-" and the colon within sixteen bytes,
// found in one step.
[[gnu::always_inline]] inline std::size_t nameColon(const char* data, std::size_t i, std::size_t n) noexcept {
  const std::size_t colon = commonNameEnd(data, i, n);
  return colon != i ? colon : longNameColon(data, i, n);
}

// Where the whitespace before a field value ends: most often after one space.
[[gnu::always_inline]] inline std::size_t valueStart(const char* data, std::size_t i, std::size_t n) noexcept {
  if (n - i > 1 && data[i] == ' ' && static_cast<unsigned char>(data[i + 1]) > ' ') return i + 1;
  while (i < n && (data[i] == ' ' || data[i] == '\t')) ++i;
  return i;
}

// The methods the server treats apart (methods are case-sensitive).
Method methodOf(std::string_view word) noexcept {
  const auto is = [word](const char* name, std::size_t size) {
    return word.size() == size && std::memcmp(word.data(), name, size) == 0;
  };
  if (is("GET", 3)) return Method::Get;
  if (is("HEAD", 4)) return Method::Head;
  if (is("CONNECT", 7)) return Method::Connect;
  if (is("OPTIONS", 7)) return Method::Options;
  return Method::Other;
}

// Compares a header name (tchar bytes only) with a lower-case name of letters and "-", four
// bytes at a time. Setting bit 5 lower-cases a letter and leaves "-" as it is, and no other tchar
// byte becomes a letter or "-" by it, so the comparison is exact.
[[gnu::always_inline]] inline bool nameIs(std::string_view name, std::string_view lower) noexcept {
  const std::size_t size = lower.size();  // at least 4
  if (name.size() != size) return false;
  const auto word = [](const char* p) {
    std::uint32_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  };
  for (std::size_t k = 0; k + 4 <= size; k += 4) {
    if ((word(name.data() + k) | 0x20202020u) != word(lower.data() + k)) return false;
  }
  return size % 4 == 0 || (word(name.data() + size - 4) | 0x20202020u) == word(lower.data() + size - 4);
}

bool isSchemeChar(char c, bool first) noexcept {
  const bool alpha = (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Schemes are case-insensitive.
bool isHttpScheme(std::string_view scheme) noexcept {
  if (scheme.size() != 4 && scheme.size() != 5) return false;
  char lower[5];
  for (std::size_t k = 0; k < scheme.size(); ++k) lower[k] = lowerAscii(scheme[k]);
  const std::string_view word(lower, scheme.size());
  return word == "http" || word == "https";
}

// An absolute-form target names the host in place of the Host field, so its authority must be
// one a Host field could hold; an http or https URI may not leave the host empty. Targets in any
// other form have nothing to check here.
bool targetAuthorityIsValid(std::string_view target) noexcept {
  std::string_view scheme;
  std::string_view authority;
  if (!splitAbsoluteTarget(target, scheme, authority)) return true;
  if (!isAuthority(authority)) return false;
  const bool emptyHost = authority.empty() || authority.front() == ':';
  return !emptyHost || !isHttpScheme(scheme);
}

// Skips target bytes from `i` on and returns where they stop (a space, a control byte, or n). On
// the way it notes whether the target is a plain path: one with no "%", "?" or "#", and no "/"
// followed by "/" or "." (so no empty, "." or ".." segment). Beginning with "/", such a path is
// clean as it stands and needs no decoding, and the router serves it without looking again.
// `plain` and `afterSlash` carry what was seen from one chunk to the next.
[[gnu::always_inline]] inline std::size_t scanTarget(const char* data, std::size_t i, std::size_t n, bool& plain,
                                                     bool& afterSlash) noexcept {
#if defined(__SSE2__)
  if (n >= 16) {
    const std::size_t start = i;
    for (;;) {
      // Each lane is checked against the lane before it, so the block's first byte against the
      // byte before the block: the one before `i` here, or the last of an earlier chunk.
      const bool slashBefore = i > start ? data[i - 1] == '/' : afterSlash;
      if (slashBefore && i < n && (data[i] | 1) == '/') plain = false;
      unsigned skipped = 0;
      const __m128i v = blockAt(data, i, n, &skipped);
      const unsigned run = static_cast<unsigned>(__builtin_ctz(marksFrom(targetStops(v), skipped)));
      const __m128i slash = _mm_cmpeq_epi8(v, splat('/'));
      // "." and "/" differ only in the lowest bit.
      const __m128i slashOrDot = _mm_cmpeq_epi8(_mm_or_si128(v, splat(1)), splat('/'));
      const __m128i odd = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, splat('%')), _mm_cmpeq_epi8(v, splat('?'))),
                                       _mm_cmpeq_epi8(v, splat('#')));
      const __m128i bad = _mm_or_si128(odd, _mm_and_si128(_mm_slli_si128(slash, 1), slashOrDot));
      if ((laneMask(bad) >> skipped) & ((1u << run) - 1)) plain = false;
      i += run;
      if (run < 16) break;
    }
    if (i > start) afterSlash = data[i - 1] == '/';
    return i;
  }
#endif
  for (; i < n && isClass(static_cast<unsigned char>(data[i]), kTarget); ++i) {
    const char c = data[i];
    if (c == '%' || c == '?' || c == '#' || (afterSlash && (c == '/' || c == '.'))) plain = false;
    afterSlash = c == '/';
  }
  return i;
}

// What scanTarget does over a long run of target bytes, 64 of them a step while none ends the
// target, with a copy of them to `to` when given. scanTarget's blocks each wait for where the
// block before stopped; here a step waits for nothing but the step before it, the bytes are
// looked at once for what the run tells and for their copy, and whether the run is a plain path
// is told once, at its end. Returns where the whole steps ended, `i` itself when the first 65
// bytes do not run (scanTarget takes the rest, and the byte that ends the target); `afterSlash`
// is then of the last byte taken.
inline std::size_t scanTargetSteps(const char* data, std::size_t i, std::size_t n, bool& plain, bool& afterSlash,
                                   char* to) noexcept {
#if defined(__SSE2__)
  // The first byte on its own, against the one before it, so that each block's bytes before them
  // are loaded from the chunk itself.
  if (n - i <= 64 || !isClass(static_cast<unsigned char>(data[i]), kTarget)) return i;
  const char c = data[i];
  // Kept here rather than behind the reference, which the copy's stores could alias.
  const bool wasPlain = plain && c != '%' && c != '?' && c != '#' && !(afterSlash && (c | 1) == '/');
  const std::size_t start = i++;
  __m128i bad = _mm_setzero_si128();
  for (; n - i >= 64; i += 64) {
    __m128i v[4];
    for (int k = 0; k < 4; ++k) v[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 16 * k));
    // A space or a control byte lowers the least of the four blocks' bytes in its lane to 0x20.
    const __m128i least = _mm_min_epu8(_mm_min_epu8(v[0], v[1]), _mm_min_epu8(v[2], v[3]));
    __m128i stop = _mm_cmpeq_epi8(_mm_min_epu8(least, splat(' ')), least);
    for (int k = 0; k < 4; ++k) stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v[k], splat('\x7f')));
    if (laneMask(stop) != 0) break;
    if (wasPlain) {
      for (int k = 0; k < 4; ++k) {
        const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 16 * k - 1));
        // "." and "/" differ only in the lowest bit.
        const __m128i pair =
            _mm_and_si128(_mm_cmpeq_epi8(before, splat('/')), _mm_cmpeq_epi8(_mm_or_si128(v[k], splat(1)), splat('/')));
        const __m128i odd =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v[k], splat('%')), _mm_cmpeq_epi8(v[k], splat('?'))),
                         _mm_cmpeq_epi8(v[k], splat('#')));
        bad = _mm_or_si128(bad, _mm_or_si128(odd, pair));
      }
    }
    if (to != nullptr) {
      for (int k = 0; k < 4; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(to + (i - start) + 16 * k), v[k]);
    }
  }
  if (to != nullptr) to[0] = c;
  plain = wasPlain && laneMask(bad) == 0;
  afterSlash = data[i - 1] == '/';
  return i;
#else
  (void)data;
  (void)n;
  (void)plain;
  (void)afterSlash;
  (void)to;
  return i;
#endif
}

}  // namespace

[[gnu::always_inline]] inline std::size_t AuthorityCheck::takeCommon(const char* data, std::size_t i,
                                                                     std::size_t n) noexcept {
  if (part_ != Part::Start) return i;
  bool port = false;
  const std::size_t end = commonHostEnd(data, i, n, &port);
  if (end != i) part_ = port ? Part::Port : Part::Name;
  return end;
}

RequestParser::RequestParser(RequestParser&& other) noexcept : targetStore_(0) { *this = std::move(other); }

RequestParser& RequestParser::operator=(RequestParser&& other) noexcept {
  if (this == &other) return *this;
  headLimit_ = other.headLimit_;
  p_ = other.p_;
  r_ = other.r_;
  g_ = other.g_;
  targetStore_ = std::move(other.targetStore_);
  if (p_.targetInStore && p_.state > State::Target) p_.head.target = targetStore_.view();
  other.reset();
  return *this;
}

RequestParser::~RequestParser() {
  if (p_.state != State::Start) targetStore_.release(false);
}

// A long target that routing had to look into (to decode or clean it) goes back to the system
// with its request rather than to the reserve: its answer, a redirect as long, costs more than
// the pages anyway, and what was held for it goes once it is answered. A long plain path's
// mapping stays with the store, which hands it to the reserve.
void RequestParser::releaseLongTarget() noexcept {
  if (!p_.head.plainPath) targetStore_.release(false);
}

ParseStep RequestParser::feed(std::string_view chunk) noexcept {
  // A request that arrives whole and in the usual form is read without the state machine.
  if (p_.state == State::Start) {
    const std::size_t budget = headLimit_ - p_.headBytes;
    const std::size_t end = scanUsualHead(chunk.data(), 0, std::min(chunk.size(), budget));
    if (end != 0) {
      p_.headBytes += end;
      return {p_.reject == Reject::None ? ParseStatus::Complete : ParseStatus::Rejected, end, p_.reject};
    }
  }
  return feedStates(chunk);
}

ParseStep RequestParser::feedStates(std::string_view chunk) noexcept {
  if (p_.state == State::Done)
    return {p_.reject == Reject::None ? ParseStatus::Complete : ParseStatus::Rejected, 0, p_.reject};
  const std::size_t budget = headLimit_ - p_.headBytes;
  const std::string_view part(chunk.data(), std::min(chunk.size(), budget));
  if (p_.state == State::Target) r_.targetStart = 0;
  const std::size_t i = scan(part, 0);
  const bool stopped = p_.state == State::Done;
  p_.headBytes += i;
  if (!stopped) {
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
  if (p_.state == State::Target) {
    if (!targetStore_.append(chunk.substr(r_.targetStart, end - r_.targetStart))) return false;
    p_.targetInStore = true;
  } else if (p_.state > State::Target && !p_.targetInStore) {
    if (!targetStore_.assign(p_.head.target)) return false;
    p_.targetInStore = true;
    p_.head.target = targetStore_.view();
  }
  return true;
}

std::size_t TargetReserve::heldBytes() const noexcept { return (written_ + kPage - 1) / kPage * kPage; }

void TargetReserve::release() noexcept {
  if (data_ != nullptr) munmap(data_, capacity_);
  data_ = nullptr;
  capacity_ = written_ = 0;
}

RequestParser::TargetStore::TargetStore(TargetStore&& other) noexcept { *this = std::move(other); }

// The block held before goes back at once: one left behind in `other` would be held uncounted.
RequestParser::TargetStore& RequestParser::TargetStore::operator=(TargetStore&& other) noexcept {
  if (this == &other) return *this;
  release();
  limit_ = other.limit_;
  reserve_ = other.reserve_;
  data_ = std::exchange(other.data_, nullptr);
  size_ = std::exchange(other.size_, 0);
  capacity_ = std::exchange(other.capacity_, 0);
  written_ = std::exchange(other.written_, 0);
  mapped_ = std::exchange(other.mapped_, false);
  return *this;
}

RequestParser::TargetStore::~TargetStore() { release(); }

// A mapping goes back to the reserve when that is empty: the next long target is copied into
// pages already touched.
void RequestParser::TargetStore::release(bool toReserve) noexcept {
  if (mapped_ && toReserve && reserve_ != nullptr && reserve_->data_ == nullptr) {
    reserve_->data_ = data_;
    reserve_->capacity_ = capacity_;
    reserve_->written_ = written_;
  } else if (mapped_) {
    munmap(data_, capacity_);
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  size_ = capacity_ = written_ = 0;
  mapped_ = false;
}

std::size_t RequestParser::TargetStore::heldBytes() const noexcept {
  return mapped_ ? (written_ + kPage - 1) / kPage * kPage : capacity_;
}

bool RequestParser::TargetStore::append(std::string_view piece) noexcept {
  const std::size_t need = size_ + piece.size();
  if (need > capacity_ && !(need >= kTargetMappedFrom && map(need)) && !grow(need)) return false;
  if (mapped_ && need > written_) takePages(written_, need);
  if (!piece.empty()) std::memcpy(data_ + size_, piece.data(), piece.size());
  size_ = need;
  written_ = std::max(written_, size_);
  return true;
}

bool RequestParser::TargetStore::assign(std::string_view text) noexcept {
  // What is held need not survive: a fresh block, not a realloc that would keep it.
  if (text.size() > capacity_) release();
  size_ = 0;
  return append(text);
}

// Grows a block from malloc by a quarter, not double: still linear in the bytes received, and a
// crowd of long targets holds little more than it sent. A short block stays short, so that a
// target that grows long goes into a mapping (unless none was to be had).
bool RequestParser::TargetStore::grow(std::size_t need) noexcept {
  if (mapped_) return false;  // a mapping is as large as any target may be
  const std::size_t quarter = std::max({need, size_ + size_ / 4, kSmallest});
  const std::size_t capacity = need < kTargetMappedFrom ? std::min(quarter, kTargetMappedFrom - 1) : quarter;
  void* grown = std::realloc(data_, capacity);
  if (grown == nullptr) return false;
  data_ = static_cast<char*>(grown);
  capacity_ = capacity;
  return true;
}

// A long target moves once into a mapping as large as the head limit, which its later bytes only
// fill: growing by copies or by remapping (whose TLB flush stops every loop's thread) is what a
// long target used to cost beyond its bytes. The mapping's pages are taken only as they are
// written, so what it holds is what was written (heldBytes); false when there is no mapping to
// be had, and the block grows as a short one does.
bool RequestParser::TargetStore::map(std::size_t need) noexcept {
  if (mapped_) return false;
  const std::size_t capacity = (std::max(need, limit_) + kPage - 1) / kPage * kPage;
  char* const held = data_;
  if (!takeReserved(capacity)) {
    void* mapping = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED) return false;
    data_ = static_cast<char*>(mapping);
    capacity_ = capacity;
    written_ = 0;
  }
  mapped_ = true;
  if (size_ > written_) takePages(written_, size_);
  if (size_ > 0) std::memcpy(data_, held, size_);
  std::free(held);
  written_ = std::max(written_, size_);
  return true;
}

// The reserve's mapping, when it holds one at least `capacity` long; its written pages stay
// counted here as the most this store has held.
bool RequestParser::TargetStore::takeReserved(std::size_t capacity) noexcept {
  if (reserve_ == nullptr || reserve_->data_ == nullptr) return false;
  if (reserve_->capacity_ < capacity) {
    reserve_->release();
    return false;
  }
  data_ = std::exchange(reserve_->data_, nullptr);
  capacity_ = std::exchange(reserve_->capacity_, 0);
  written_ = std::exchange(reserve_->written_, 0);
  return true;
}

// The mapping's pages for bytes [from, to), when the bytes before `from` are all that was written:
// asked for in one call rather than faulted in one at a time as the copy reaches them, which
// costs about twice as much. Where the kernel cannot, the copy faults them in.
void RequestParser::TargetStore::takePages(std::size_t from, std::size_t to) noexcept {
#if defined(MADV_POPULATE_WRITE)
  const std::size_t begin = (from + kPage - 1) / kPage * kPage;
  const std::size_t end = std::min((to + kPage - 1) / kPage * kPage, capacity_);
  if (end > begin) madvise(data_ + begin, end - begin, MADV_POPULATE_WRITE);
#else
  (void)from;
  (void)to;
#endif
}

[[gnu::always_inline]] inline RequestParser::Field RequestParser::fieldOf(std::string_view name) noexcept {
  switch (name.size()) {
    case 4: return nameIs(name, "host") ? Field::Host : Field::Other;
    case 6: return nameIs(name, "expect") ? Field::Expect : Field::Other;
    case 10: return nameIs(name, "connection") ? Field::Connection : Field::Other;
    case 14: return nameIs(name, "content-length") ? Field::ContentLength : Field::Other;
    case 17: return nameIs(name, "transfer-encoding") ? Field::TransferEncoding : Field::Other;
    default: return Field::Other;
  }
}

// A word (a method or a header name) cut by the end of a chunk is gathered in `word`
// (lower-cased when asked), up to kWordMax bytes; a longer one is marked too long and matches
// nothing. Returns what was gathered so far.
std::string_view RequestParser::gatherWord(std::string_view s, std::size_t start, std::size_t end,
                                           bool lower) noexcept {
  for (std::size_t k = start; k < end; ++k) pushWord(lower ? lowerAscii(s[k]) : s[k]);
  return std::string_view(g_.word, p_.wordLen);
}

// The bytes of a long target from `i` on, many blocks a step (scanTargetSteps); returns where the
// steps ended, for scanTarget to go on from. A target that spans reads is copied into its store
// as it is scanned, as far as the pages the store holds reach; what is left is copied when the
// target or the chunk ends. Kept out of line: the usual short head's path stays as it was.
[[gnu::noinline]] std::size_t RequestParser::stepTarget(const char* data, std::size_t i, std::size_t n) noexcept {
  const std::size_t room = p_.targetInStore ? targetStore_.heldRoom() : 0;
  char* const to = room > 0 ? targetStore_.end() : nullptr;
  const std::size_t stepped =
      scanTargetSteps(data, i, room > 0 ? std::min(n, i + room) : n, p_.head.plainPath, p_.targetAfterSlash, to);
  if (to != nullptr && stepped > i) {
    targetStore_.commit(stepped - i);
    r_.targetStart = stepped;
  }
  return stepped;
}

// The state machine: every head, at any split. Returns the offset where the scan stopped: the end
// of the chunk, or where the head was complete or refused, which leaves the state Done.
// The states follow the order of the bytes, so a state that finishes with bytes left falls
// straight into the next one; the switch is taken once per chunk and once per header line. Every
// state checks for the end of the chunk itself, and stops there to be resumed by the next one.
std::size_t RequestParser::scan(std::string_view s, std::size_t i) noexcept {
  const char* data = s.data();
  const std::size_t n = s.size();
  const auto reject = [this](Reject why, std::size_t at) {
    p_.reject = why;
    p_.state = State::Done;
    return at;
  };
  const auto complete = [this](std::size_t at) {
    p_.reject = finish();
    p_.state = State::Done;
    return at;
  };
  for (;;) {
    switch (p_.state) {
      case State::Start:  // empty lines before a request line are ignored
        for (;;) {
          if (i == n) return i;
          if (s[i] == '\n') {
            ++i;
          } else if (s[i] == '\r') {
            if (++i == n) {
              p_.state = State::StartLF;
              return i;
            }
            if (s[i] != '\n') return reject(Reject::BadRequest, i);
            ++i;
          } else {
            break;
          }
        }
        p_.state = State::Method;
        [[fallthrough]];
      case State::Method: {
        if (p_.wordLen == 0 && isGetAt(data, i, n)) {
          p_.head.method = Method::Get;
          i += 3;
        } else {
          const std::size_t end = skipClass(data, i, n, kToken, tokenStops);
          // A word that arrived whole is looked at in place.
          const bool whole = p_.wordLen == 0 && end < n;
          const std::string_view word = whole ? s.substr(i, end - i) : gatherWord(s, i, end, false);
          i = end;
          if (i == n) return i;
          if (s[i] != ' ' || word.empty()) return reject(Reject::BadRequest, i);
          if (!p_.wordOverflow) p_.head.method = methodOf(word);
        }
        p_.state = State::Target;
        p_.head.plainPath = true;
        r_.targetStart = ++i;
        [[fallthrough]];
      }
      case State::Target: {
        if (n - i > 64) i = stepTarget(data, i, n);
        i = scanTarget(data, i, n, p_.head.plainPath, p_.targetAfterSlash);
        if (i == n) return i;
        if (s[i] != ' ') return reject(Reject::BadRequest, i);
        std::string_view target(data + r_.targetStart, i - r_.targetStart);
        if (p_.targetInStore) {
          if (!keepTarget(s, i)) return reject(Reject::HeadTooLarge, i);
          target = targetStore_.view();
        }
        if (!takeTarget(target, p_.head.plainPath)) return reject(Reject::BadRequest, i);
        p_.state = State::Version;
        ++i;
        [[fallthrough]];
      }
      case State::Version: {
        if (p_.versionPos == 0) {
          const int minor = usualVersionAt(data, i, n);
          if (minor >= 0) {
            takeVersion(1, minor);
            p_.versionPos = 8;
            p_.state = State::HeaderStart;
            i += 10;
            continue;
          }
        }
        i = versionBytes(s, i);
        if (p_.state == State::Done || i == n) return i;
        if (s[i] == '\n') {
          p_.state = State::HeaderStart;
          ++i;
          continue;
        }
        if (s[i] != '\r') return reject(Reject::BadRequest, i);
        p_.state = State::RequestLineLF;
        ++i;
        [[fallthrough]];
      }
      case State::RequestLineLF:
      case State::HeaderLF:
        // The end of the request line or of a header line.
        if (i == n) return i;
        if (s[i] != '\n') return reject(Reject::BadRequest, i);
        if (p_.state == State::HeaderLF) endLine();
        p_.state = State::HeaderStart;
        ++i;
        [[fallthrough]];
      case State::HeaderStart:
        if (i == n) return i;
        if (s[i] == '\n') {
          ++i;
          return complete(i);
        }
        if (s[i] == '\r') {
          p_.state = State::FinalLF;
          ++i;
          if (i == n) return i;
          if (s[i] != '\n') return reject(Reject::BadRequest, i);
          ++i;
          return complete(i);
        }
        // A leading space or tab is a folded line, a leading colon an empty name: both refused.
        if (!isClass(static_cast<unsigned char>(s[i]), kToken)) return reject(Reject::BadRequest, i);
        p_.wordLen = 0;
        p_.wordOverflow = false;
        p_.state = State::Name;
        [[fallthrough]];
      case State::Name: {
        // A name whole in this chunk is looked at in place; one the chunk cuts is gathered, and so
        // is one with a byte in it no name may hold, up to that byte.
        Field field = Field::Other;
        std::size_t end = p_.wordLen == 0 ? nameAt(data, i, n, &field) : i;
        if (end == i) {
          end = skipClass(data, i, n, kToken, tokenStops);
          const std::string_view name = gatherWord(s, i, end, true);
          if (end == n) return n;
          field = p_.wordOverflow ? Field::Other : fieldOf(name);
        }
        i = end;
        if (s[i] != ':') return reject(Reject::BadRequest, i);  // includes whitespace before the colon
        beginValue(field);
        p_.state = State::ValueStart;
        ++i;
        [[fallthrough]];
      }
      case State::ValueStart:
        i = valueStart(data, i, n);
        if (i == n) return i;
        p_.state = State::Value;
        [[fallthrough]];
      case State::Value: {
        i = takeValue(data, i, n);
        if (i == n) return i;
        if (s[i] == '\r') {
          if (n - i < 2 || s[i + 1] != '\n') {
            p_.state = State::HeaderLF;
            ++i;
            continue;
          }
          ++i;
        } else if (s[i] != '\n') {
          return reject(Reject::BadRequest, i);  // a control byte in a value
        }
        endLine();
        p_.state = State::HeaderStart;
        ++i;
        continue;
      }
      case State::StartLF:
        if (i == n) return i;
        if (s[i] != '\n') return reject(Reject::BadRequest, i);
        p_.state = State::Start;
        ++i;
        continue;
      case State::FinalLF:
        if (i == n) return i;
        if (s[i] != '\n') return reject(Reject::BadRequest, i);
        ++i;
        return complete(i);
      case State::Done: return i;
    }
  }
}

// "HTTP/d.d" from where p_.versionPos says the version stands, byte by byte or, when it starts
// here whole, at once; returns where it stopped: the end of the version or of the chunk, or the
// byte that refused it (with the state Done).
std::size_t RequestParser::versionBytes(std::string_view s, std::size_t i) noexcept {
  static constexpr std::string_view kPrefix = "HTTP/";
  const std::size_t n = s.size();
  if (p_.versionPos == 0 && n - i >= 8 && s.substr(i, 5) == kPrefix && isDigit(s[i + 5]) && s[i + 6] == '.' &&
      isDigit(s[i + 7])) {
    takeVersion(static_cast<std::uint8_t>(s[i + 5] - '0'), s[i + 7] - '0');
    p_.versionPos = 8;
    return i + 8;
  }
  for (; p_.versionPos < 8; ++p_.versionPos, ++i) {
    if (i == n) return i;
    const char c = s[i];
    const bool fits = p_.versionPos < kPrefix.size() ? c == kPrefix[p_.versionPos]
                      : p_.versionPos == 6           ? c == '.'
                                                     : isDigit(c);
    if (!fits) {
      p_.reject = Reject::BadRequest;
      p_.state = State::Done;
      return i;
    }
    if (p_.versionPos == 5) p_.versionMajor = static_cast<std::uint8_t>(c - '0');
    if (p_.versionPos == 7) p_.head.versionMinor = c == '0' ? 0 : 1;
  }
  return i;
}

// The usual head, whole in one chunk, read straight through. The shape is this reader's own: a
// method of letters, an origin-form target, HTTP/1.1 or HTTP/1.0, CRLF line ends; every rule of
// what the parts mean is one scan keeps as well, called from the same helpers. Returns where the
// head ended, with the state Done; or `i` when anything else turns up, with the progress as it
// was, and scan takes the bytes again one state at a time.
[[gnu::always_inline]] inline std::size_t RequestParser::scanUsualHead(const char* data, std::size_t i,
                                                                       std::size_t n) noexcept {
#if defined(__SSE2__)
  const std::size_t start = i;
  const auto giveUp = [this, start] {
    const std::size_t headBytes = p_.headBytes;  // of empty lines in earlier chunks
    p_ = Progress{};
    p_.headBytes = headBytes;
    return start;
  };
  if (n - i < 16) return i;
  if (isGetAt(data, i, n)) {
    p_.head.method = Method::Get;
    i += 4;
  } else {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    const auto space = static_cast<unsigned>(__builtin_ctz(laneMask(_mm_cmpeq_epi8(v, splat(' '))) | 0x10000u));
    const unsigned letters = laneMask(inRange(_mm_or_si128(v, splat(0x20)), 'a', 'z'));
    if (space == 0 || space == 16 || (~letters & ((1u << space) - 1)) != 0) return i;
    p_.head.method = methodOf(std::string_view(data + i, space));
    i += space + 1;
  }
  // A method of up to 15 letters may leave fewer than two bytes of the chunk after its space.
  if (n - i >= 2 && wordAt<std::uint16_t>(data + i) == wordAt<std::uint16_t>("/ ")) {
    takeTarget(std::string_view(data + i, 1), true);  // the root, the target of most requests
    i += 2;
  } else {
    const std::size_t targetStart = i;
    bool plain = true;
    bool afterSlash = false;
    i = scanTarget(data, i, n, plain, afterSlash);
    if (i == n || data[i] != ' ' || data[targetStart] != '/') return giveUp();  // so not empty either
    takeTarget(std::string_view(data + targetStart, i - targetStart), plain);
    ++i;
  }
  const int minor = usualVersionAt(data, i, n);
  if (minor < 0) return giveUp();
  takeVersion(1, minor);
  i += 10;
  for (;;) {
    if (n - i < 2) return giveUp();
    if (data[i] == '\r') {
      if (data[i + 1] != '\n') return giveUp();
      i += 2;
      break;
    }
    Field field = Field::Other;
    const std::size_t colon = nameAt(data, i, n, &field);
    if (colon == i) return giveUp();
    if (field == Field::Host) {
      const std::size_t next = takeUsualHostLine(data, colon + 1, n);
      if (next != 0) {
        i = next;
        continue;
      }
    }
    beginValue(field);
    const std::size_t end = takeValue(data, valueStart(data, colon + 1, n), n);
    if (n - end < 2 || data[end] != '\r' || data[end + 1] != '\n') return giveUp();
    endLine();
    i = end + 2;
  }
  p_.reject = finish();
  p_.state = State::Done;
  return i;
#else
  (void)data;
  (void)n;
  return i;
#endif
}

// ---- The rules of a head's parts, each in one place: both readers call them ----

// The target is whole: what it tells the router. False when it is empty.
[[gnu::always_inline]] inline bool RequestParser::takeTarget(std::string_view target, bool plain) noexcept {
  if (target.empty()) return false;
  const bool originForm = target.front() == '/';  // read before the stores below, which may alias it
  p_.head.target = target;
  p_.head.plainPath = plain && originForm;
  // A CONNECT target is an authority of its own, not a URI; the router answers it.
  if (!originForm && p_.head.method != Method::Connect) {
    p_.targetAuthorityValid = targetAuthorityIsValid(target);
  }
  return true;
}

// Any minor version after 1 counts as 1; the major is judged with the whole head (finish).
[[gnu::always_inline]] inline void RequestParser::takeVersion(std::uint8_t major, int minor) noexcept {
  p_.versionMajor = major;
  p_.head.versionMinor = minor == 0 ? 0 : 1;
}

// A header name whole in the chunk from `i`, and the colon after it: where the colon lies, and the
// field the name names; `i` when the chunk holds no such name there. "Host", most often first,
// needs no scan for its end: setting bit 5 of the four bytes compares them as letters, and only
// letters match.
[[gnu::always_inline]] inline std::size_t RequestParser::nameAt(const char* data, std::size_t i, std::size_t n,
                                                                Field* field) noexcept {
  if (n - i > 4 && (wordAt<std::uint32_t>(data + i) | 0x20202020u) == wordAt<std::uint32_t>("host") &&
      data[i + 4] == ':') {
    *field = Field::Host;
    return i + 4;
  }
  const std::size_t colon = nameColon(data, i, n);
  *field = fieldOf(std::string_view(data + i, colon - i));  // Other when there is no name
  return colon;
}

// The rest of a Host line from its colon at `i - 1`, in the shape most clients send: one space, a
// name or IPv4 address with maybe a port (commonHostEnd), and CRLF. Such a value is one whole
// authority, so the line counts one more Host and leaves the head's verdict as it was. Returns
// where the next line begins; 0 for any other shape, which takes the value step by step.
[[gnu::always_inline]] inline std::size_t RequestParser::takeUsualHostLine(const char* data, std::size_t i,
                                                                           std::size_t n) noexcept {
  if (n - i < 2 || data[i] != ' ') return 0;
  bool port = false;
  const std::size_t end = commonHostEnd(data, i + 1, n, &port);
  if (end == i + 1 || n - end < 2 || data[end] != '\r' || data[end + 1] != '\n') return 0;
  if (p_.hostCount < 2) ++p_.hostCount;
  return end + 2;
}

// The name has ended at its colon: the value that follows is the field's.
[[gnu::always_inline]] inline void RequestParser::beginValue(Field field) noexcept {
  p_.field = field;
  if (field != Field::Other) startValue();
}

// The line end after a value.
[[gnu::always_inline]] inline void RequestParser::endLine() noexcept {
  if (p_.field != Field::Other) endValue();
}

// Takes value bytes of the current field from `i` on and returns where they stop: at the line
// end, at a byte no value may hold, or at n. A Host value is checked as it is scanned: the
// authority first, up to whitespace or the line end; the value scan then takes the rest, if any.
[[gnu::always_inline]] inline std::size_t RequestParser::takeValue(const char* data, std::size_t i,
                                                                   std::size_t n) noexcept {
  if (p_.field == Field::Host && !p_.sawSpace) {
    const std::size_t common = g_.host.takeCommon(data, i, n);
    i = common != i ? common : g_.host.take(data, i, n);
    if (i == n) return i;
  }
  const bool atLineEnd = i == n || data[i] == '\r' || data[i] == '\n';
  const std::size_t end = atLineEnd ? i : skipClass(data, i, n, kFieldValue, fieldValueStops);
  if (p_.field != Field::Other && end > i) {
    // A Connection value seen whole from its start, or from after a comma, with the line end.
    const bool whole = p_.field == Field::Connection && end < n && p_.wordLen == 0 && !p_.sawSpace &&
                       connectionTokenWhole(std::string_view(data + i, end - i));
    if (!whole) valueSpan(std::string_view(data, n), i, end);
  }
  return end;
}

void RequestParser::pushWord(char c) noexcept {
  if (p_.wordLen < kWordMax)
    g_.word[p_.wordLen++] = c;
  else
    p_.wordOverflow = true;
}

bool RequestParser::wordIs(std::string_view lower) const noexcept {
  return std::string_view(g_.word, p_.wordLen) == lower;
}

[[gnu::always_inline]] inline void RequestParser::startValue() noexcept {
  p_.wordLen = 0;
  p_.wordOverflow = false;
  p_.tokenSplit = false;
  p_.lengthMalformed = false;
  p_.sawSpace = false;
  switch (p_.field) {
    case Field::Host:
      g_.host.start();
      if (p_.hostCount < 2) ++p_.hostCount;
      return;
    case Field::ContentLength:
      r_.lengthValue = 0;
      r_.lengthHash = kHashStart;
      r_.lengthSaturated = false;
      r_.lengthSawDigit = false;
      return;
    case Field::TransferEncoding:
      if (p_.transferEncodingCount < 2) ++p_.transferEncodingCount;
      return;
    case Field::Connection:
    case Field::Expect:
    case Field::Other: return;
  }
}

// The value bytes [from, to) of the chunk, of a field the server looks at (never empty, no line
// end in them): their meaning is taken as they pass, resumable at any byte.
void RequestParser::valueSpan(std::string_view chunk, std::size_t from, std::size_t to) noexcept {
  const std::string_view v = chunk.substr(from, to - from);
  switch (p_.field) {
    case Field::Host:
      // What follows the authority (see the Value state): whitespace only.
      for (const char c : v) {
        if (c != ' ' && c != '\t') g_.host.spoil();
      }
      p_.sawSpace = true;
      return;
    case Field::ContentLength:
      for (const char c : v) lengthByte(c);
      return;
    case Field::Connection:
      for (const char c : v) {
        const bool space = c == ' ' || c == '\t';
        if (c == ',') {
          endConnectionToken();
        } else if (space) {
          p_.sawSpace = p_.wordLen > 0;
        } else {
          if (p_.sawSpace) p_.tokenSplit = true;  // "keep alive" is not a token
          pushWord(lowerAscii(c));
        }
      }
      return;
    case Field::TransferEncoding:
    case Field::Expect:
      for (const char c : v) {
        if (c == ' ' || c == '\t') {
          p_.sawSpace = true;
        } else {
          if (p_.sawSpace) pushWord(' ');
          p_.sawSpace = false;
          pushWord(lowerAscii(c));
        }
      }
      return;
    case Field::Other: return;
  }
}

// The usual Connection values, one token and maybe whitespace, decided at once: "close" or
// "keep-alive" in any case. False when the value needs the byte-by-byte look of valueSpan.
// Value bytes hold no control byte but HTAB, so setting bit 5 makes a letter of a letter only,
// and leaves "-" as it is.
bool RequestParser::connectionTokenWhole(std::string_view value) noexcept {
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  constexpr std::uint32_t kLower4 = 0x20202020u;
  constexpr std::uint64_t kLower8 = 0x2020202020202020u;
  const char* p = value.data();
  if (value.size() == 5 && (wordAt<std::uint32_t>(p) | kLower4) == wordAt<std::uint32_t>("clos") &&
      (p[4] | 0x20) == 'e') {
    p_.head.connectionClose = true;
    return true;
  }
  if (value.size() == 10 && (wordAt<std::uint64_t>(p) | kLower8) == wordAt<std::uint64_t>("keep-ali") &&
      (wordAt<std::uint64_t>(p + 2) | kLower8) == wordAt<std::uint64_t>("ep-alive")) {
    p_.head.connectionKeepAlive = true;
    return true;
  }
  return false;
}

void RequestParser::lengthByte(char c) noexcept {
  if (c == ' ' || c == '\t') {
    p_.sawSpace = true;
  } else if (!isDigit(c) || p_.sawSpace) {
    p_.lengthMalformed = true;
  } else {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    r_.lengthSawDigit = true;
    if (r_.lengthSaturated || r_.lengthValue > (kMaxLength - digit) / 10) {
      r_.lengthSaturated = true;
      r_.lengthValue = kMaxLength;
    } else {
      r_.lengthValue = r_.lengthValue * 10 + digit;
    }
    if (r_.lengthValue != 0) r_.lengthHash = (r_.lengthHash ^ digit) * kHashPrime;  // leading zeros skipped
  }
}

void RequestParser::endConnectionToken() noexcept {
  if (!p_.wordOverflow && !p_.tokenSplit) {
    if (wordIs("close"))
      p_.head.connectionClose = true;
    else if (wordIs("keep-alive"))
      p_.head.connectionKeepAlive = true;
  }
  p_.wordLen = 0;
  p_.wordOverflow = false;
  p_.tokenSplit = false;
  p_.sawSpace = false;
}

[[gnu::always_inline]] inline void RequestParser::endValue() noexcept {
  switch (p_.field) {
    case Field::ContentLength: {
      // Two lengths too large to count could only be confused by a collision of their hashes;
      // both are far above what is skipped, so the body would stay unread either way.
      const bool differs =
          p_.sawContentLength && (r_.lengthValue != p_.head.contentLength ||
                                  r_.lengthSaturated != r_.firstLengthSaturated || r_.lengthHash != r_.firstLengthHash);
      if (p_.lengthMalformed || !r_.lengthSawDigit || differs) p_.contentLengthValid = false;
      p_.head.contentLength = r_.lengthValue;
      r_.firstLengthHash = r_.lengthHash;
      r_.firstLengthSaturated = r_.lengthSaturated;
      p_.sawContentLength = true;
      return;
    }
    case Field::TransferEncoding:
      p_.transferEncodingChunked = p_.transferEncodingCount == 1 && !p_.wordOverflow && wordIs("chunked");
      return;
    case Field::Expect:
      if (!p_.wordOverflow && wordIs("100-continue"))
        p_.head.expectContinue = true;
      else if (p_.wordLen > 0)
        p_.expectOther = true;
      return;
    case Field::Connection: endConnectionToken(); return;
    case Field::Host:
      if (!g_.host.isComplete()) p_.hostValid = false;
      return;
    case Field::Other: return;
  }
}

std::size_t AuthorityCheck::take(const char* data, std::size_t i, std::size_t n) noexcept {
  while (i < n) {
    const auto u = static_cast<unsigned char>(data[i]);
    switch (part_) {
      case Part::Start:
        if (u == '[') {
          part_ = Part::Literal;
          literalLen_ = 0;
          ++i;
          continue;
        }
        part_ = Part::Name;
        [[fallthrough]];
      case Part::Name: {
        i = skipClass(data, i, n, kRegName, regNameStops);
        if (i == n) return n;
        const char c = data[i];
        if (c == '%')
          part_ = Part::Escape1;
        else if (c == ':')
          part_ = Part::Port;
        else
          return stopAt(static_cast<unsigned char>(c), i);
        ++i;
        continue;
      }
      case Part::Escape1:
      case Part::Escape2:
        if (!isClass(u, kHex)) return stopAt(u, i);
        part_ = part_ == Part::Escape1 ? Part::Escape2 : Part::Name;
        ++i;
        continue;
      case Part::Literal:
        if (u == ']') {
          part_ = literalIsValid() ? Part::LiteralEnd : Part::Bad;
        } else if (isClass(u, kRegName) || u == ':') {
          if (literalLen_ == kLiteralMax) {
            part_ = Part::Bad;
            return i;
          }
          literal_[literalLen_++] = static_cast<char>(u);
        } else {
          return stopAt(u, i);
        }
        ++i;
        continue;
      case Part::LiteralEnd:
        if (u != ':') return stopAt(u, i);
        part_ = Part::Port;
        ++i;
        continue;
      case Part::Port:
        while (i < n && isDigit(data[i])) ++i;
        return i == n ? n : stopAt(static_cast<unsigned char>(data[i]), i);
      case Part::Bad: return i;
    }
  }
  return n;
}

// Whitespace and control bytes end an authority; any other byte it cannot take spoils it.
std::size_t AuthorityCheck::stopAt(unsigned char c, std::size_t i) noexcept {
  if (c != ' ' && c != '\t' && c >= 0x20 && c != 0x7f) part_ = Part::Bad;
  return i;
}

// The text between the brackets: an IPv6 address, or "v" HEXDIG+ "." then unreserved,
// sub-delims and colons.
bool AuthorityCheck::literalIsValid() const noexcept {
  const std::string_view text(literal_, literalLen_);
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) {
    std::size_t i = 1;
    while (i < text.size() && isClass(static_cast<unsigned char>(text[i]), kHex)) ++i;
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

bool isAuthority(std::string_view text) noexcept {
  AuthorityCheck check;
  return check.take(text.data(), 0, text.size()) == text.size() && check.isComplete();
}

bool splitAbsoluteTarget(std::string_view target, std::string_view& scheme, std::string_view& authority) noexcept {
  std::size_t i = 0;
  while (i < target.size() && isSchemeChar(target[i], i == 0)) ++i;
  if (i == 0 || target.substr(i, 3) != "://") return false;
  scheme = target.substr(0, i);
  const std::size_t start = i + 3;
  const std::size_t end = std::min(target.find_first_of("/?#", start), target.size());
  authority = target.substr(start, end - start);
  return true;
}

// The checks that need the whole head, in the order a client is best told about them.
[[gnu::always_inline]] inline Reject RequestParser::finish() noexcept {
  if (p_.versionMajor != 1) return Reject::VersionNotSupported;
  if (p_.transferEncodingCount > 0) {
    if (!p_.transferEncodingChunked) return Reject::UnsupportedTransferEncoding;
    p_.head.framing = BodyFraming::Chunked;
    p_.head.lengthWithChunked = p_.sawContentLength;
  } else if (p_.sawContentLength) {
    if (!p_.contentLengthValid) return Reject::BadRequest;
    p_.head.framing = p_.head.contentLength > 0 ? BodyFraming::Length : BodyFraming::None;
  }
  if (p_.hostCount > 1) return Reject::TooManyHosts;
  if (p_.hostCount == 0 && !p_.head.isHttp10() && p_.head.method != Method::Connect) return Reject::MissingHost;
  // The target's authority stands in for the Host field, so it is refused in the same words.
  if ((p_.hostCount == 1 && !p_.hostValid) || !p_.targetAuthorityValid) return Reject::MalformedHost;
  if (p_.expectOther) return Reject::ExpectationFailed;
  return Reject::None;
}

}  // namespace http
