// Byte classes for HTTP/1.x scanning, built once at compile time, and the SSE2 scans that skip
// runs of one class sixteen bytes at a time. SSE2 is part of x86-64, so no run-time check; on
// other architectures every byte goes through the table. No scan reads a byte outside its text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace http {

inline constexpr std::uint8_t kToken = 1;       // tchar: method and header names
inline constexpr std::uint8_t kFieldValue = 2;  // VCHAR, obs-text, SP, HTAB
inline constexpr std::uint8_t kTarget = 4;      // request-target bytes: visible, no SP, no DEL
inline constexpr std::uint8_t kHost = 8;        // Host value: unreserved, sub-delims, %, :, [, ]
inline constexpr std::uint8_t kHex = 16;
inline constexpr std::uint8_t kRegName = 32;   // reg-name bytes but "%": unreserved and sub-delims
inline constexpr std::uint8_t kPathSafe = 64;  // kept as is in an escaped path: pchar but "%", and "/"

inline constexpr auto kCharClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0x21; c < 0x100; ++c) t[c] |= kFieldValue | kTarget;
  t[0x7f] = 0;
  t['\t'] |= kFieldValue;
  t[' '] |= kFieldValue;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] |= kToken;
  for (unsigned char c : std::string_view("-._~!$&'()*+,;=%:[]")) t[c] |= kHost;
  for (unsigned char c : std::string_view("-._~!$&'()*+,;=")) t[c] |= kRegName | kPathSafe;
  for (unsigned char c : std::string_view(":@/")) t[c] |= kPathSafe;
  for (int c = '0'; c <= '9'; ++c) t[c] |= kToken | kHost | kHex | kRegName | kPathSafe;
  for (int c = 'A'; c <= 'Z'; ++c) {
    t[c] |= kToken | kHost | kRegName | kPathSafe;
    t[c + 32] |= kToken | kHost | kRegName | kPathSafe;
  }
  for (int c = 'a'; c <= 'f'; ++c) t[c] |= kHex;
  for (int c = 'A'; c <= 'F'; ++c) t[c] |= kHex;
  return t;
}();

inline bool isClass(unsigned char c, std::uint8_t cls) noexcept { return (kCharClass[c] & cls) != 0; }
inline bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }
inline char lowerAscii(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
inline int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

#if defined(__SSE2__)
using Block = __m128i;
// Sixteen-byte scans. Each `...Stops` function marks the lanes of a block that end a run; the scan
// loads whole blocks only while sixteen bytes remain, so it never reads past the end of the text.
// The caller finishes the last bytes with the table.
inline __m128i splat(char c) noexcept { return _mm_set1_epi8(c); }
// Lanes whose unsigned byte lies in [lo, hi].
inline __m128i inRange(__m128i v, char lo, char hi) noexcept {
  const __m128i offset = _mm_sub_epi8(v, splat(lo));
  return _mm_cmpeq_epi8(_mm_min_epu8(offset, splat(static_cast<char>(hi - lo))), offset);
}
// Lanes below 0x20, and DEL: what neither a target nor a field value may hold (bar HTAB).
inline __m128i controlBytes(__m128i v) noexcept {
  return _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, splat(0x1f)), v), _mm_cmpeq_epi8(v, splat(0x7f)));
}
// A target runs while bytes are visible or above 0x7f: stops at controls, DEL and space.
inline __m128i targetStops(__m128i v) noexcept { return _mm_or_si128(controlBytes(v), _mm_cmpeq_epi8(v, splat(' '))); }
// A field value runs over visible bytes, obs-text, SP and HTAB: stops at other controls and DEL.
inline __m128i fieldValueStops(__m128i v) noexcept {
  return _mm_andnot_si128(_mm_cmpeq_epi8(v, splat('\t')), controlBytes(v));
}

// A token (method, header name) runs over tchar: stops at controls, space, the delimiters
// "(),/:;<=>?@[\]{} and DEL, and bytes above 0x7f.
inline __m128i tokenStops(__m128i v) noexcept {
  // As signed bytes, 0x80-0xff are negative: one comparison takes them with 0x00-0x20.
  __m128i stop = _mm_cmpgt_epi8(splat(0x21), v);
  stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, splat('"')));
  stop = _mm_or_si128(stop, inRange(v, '(', ')'));
  stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, splat(',')));
  stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, splat('/')));
  stop = _mm_or_si128(stop, inRange(v, ':', '@'));
  stop = _mm_or_si128(stop, inRange(v, '[', ']'));
  stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, splat('{')));
  stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, splat('}')));
  return _mm_or_si128(stop, _mm_cmpeq_epi8(v, splat('\x7f')));
}
// A reg-name runs over unreserved and sub-delims bytes: stops at everything else, "%" and ":"
// included.
inline __m128i regNameStops(__m128i v) noexcept {
  __m128i stop = _mm_cmpgt_epi8(splat(0x21), v);  // controls, space and 0x80-0xff, as for tokens
  stop = _mm_or_si128(stop, inRange(v, '"', '#'));
  stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, splat('%')));
  stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, splat('/')));
  stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, splat(':')));
  stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, splat('<')));
  stop = _mm_or_si128(stop, inRange(v, '>', '@'));
  stop = _mm_or_si128(stop, inRange(v, '[', '^'));
  stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, splat('`')));
  stop = _mm_or_si128(stop, inRange(v, '{', '}'));
  return _mm_or_si128(stop, _mm_cmpeq_epi8(v, splat('\x7f')));
}
// A path byte that escaping keeps (kPathSafe) or turns into %XX: stops at the others.
inline __m128i pathEscapeStops(__m128i v) noexcept {
  __m128i stop = inRange(v, 0x00, 0x20);
  stop = _mm_or_si128(stop, inRange(v, '"', '#'));
  stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, splat('%')));
  stop = _mm_or_si128(stop, _mm_andnot_si128(_mm_cmpeq_epi8(v, splat('=')), inRange(v, '<', '?')));
  stop = _mm_or_si128(stop, inRange(v, '[', '^'));
  stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, splat('`')));
  return _mm_or_si128(stop, _mm_andnot_si128(_mm_cmpeq_epi8(v, splat('~')), inRange(v, '{', '\xff')));
}
// What HTML escaping replaces: & < > " '.
inline __m128i htmlStops(__m128i v) noexcept {
  __m128i stop = _mm_or_si128(_mm_cmpeq_epi8(v, splat('&')), _mm_cmpeq_epi8(v, splat('<')));
  stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, splat('>')));
  stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, splat('"')));
  return _mm_or_si128(stop, _mm_cmpeq_epi8(v, splat('\'')));
}
// The HTML escapes that add three bytes rather than four: < and >.
inline __m128i angleStops(__m128i v) noexcept {
  return _mm_or_si128(_mm_cmpeq_epi8(v, splat('<')), _mm_cmpeq_epi8(v, splat('>')));
}

// How many lanes `stops` marks in the whole blocks of [0, n); `*tail` receives where the bytes
// left for the table begin.
template <class Stops>
inline std::size_t countBlocks(const char* data, std::size_t n, std::size_t* tail, Stops stops) noexcept {
  std::size_t count = 0;
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    count += static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned>(_mm_movemask_epi8(stops(v)))));
  }
  *tail = i;
  return count;
}

inline unsigned laneMask(__m128i marked) noexcept { return static_cast<unsigned>(_mm_movemask_epi8(marked)); }

// The sixteen bytes from `i` on; when fewer are left, the last sixteen of the text, with `*skipped`
// receiving how many of them lie before `i` (bit k of a lane mask shifted right by that many is
// byte i + k). Needs a text of at least sixteen bytes.
inline __m128i blockAt(const char* data, std::size_t i, std::size_t n, unsigned* skipped) noexcept {
  const std::size_t from = n - i >= 16 ? i : n - 16;
  *skipped = static_cast<unsigned>(i - from);
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + from));
}

// Bit k is byte i + k of a block from blockAt: set where `marked` marks it, and at k = n - i, where
// the text ends. So the lowest set bit is the first marked byte at or after `i`, or the end of the
// text, or 16 when the block holds neither.
inline unsigned marksFrom(__m128i marked, unsigned skipped) noexcept {
  return (laneMask(marked) | 0x10000u) >> skipped;
}

// Lanes holding a letter or a digit, what most names are made of.
inline __m128i letterOrDigitLanes(__m128i v) noexcept {
  return _mm_or_si128(inRange(_mm_or_si128(v, splat(0x20)), 'a', 'z'), inRange(v, '0', '9'));
}

// The offset of the first byte at or after `i` that `stops` marks, or n. The last bytes of the
// text are looked at in a block that ends at its end, so only a text shorter than a block is
// left to the caller's table: then the offset returned is `i` itself, and `*done` is false.
template <class Stops>
inline std::size_t skipBlocks(const char* data, std::size_t i, std::size_t n, Stops stops, bool* done) noexcept {
  *done = n >= 16;
  if (n < 16) return i;
  for (;;) {
    unsigned skipped = 0;
    const __m128i v = blockAt(data, i, n, &skipped);
    const unsigned k = static_cast<unsigned>(__builtin_ctz(marksFrom(stops(v), skipped)));
    i += k;
    if (k < 16) return i;
  }
}
#else
// No block scans: the `...Stops` names exist so that callers read the same, and the scans leave
// every byte to the table.
struct Block {};
inline Block targetStops(Block) noexcept { return {}; }
inline Block fieldValueStops(Block) noexcept { return {}; }
inline Block tokenStops(Block) noexcept { return {}; }
inline Block regNameStops(Block) noexcept { return {}; }
inline Block pathEscapeStops(Block) noexcept { return {}; }
inline Block htmlStops(Block) noexcept { return {}; }
inline Block angleStops(Block) noexcept { return {}; }
template <class Stops>
inline std::size_t countBlocks(const char*, std::size_t, std::size_t* tail, Stops) noexcept {
  *tail = 0;
  return 0;
}
template <class Stops>
inline std::size_t skipBlocks(const char*, std::size_t i, std::size_t n, Stops, bool* done) noexcept {
  *done = i == n;
  return i;
}
#endif

// Skips from `i` while `inRun` holds for the byte; `stops` marks the other bytes sixteen at a time.
// Returns the offset of the first byte not in the run, or n. With `oneByOne`, that many bytes go
// through `inRun` first, so text where runs are short (every other byte escaped, say) does not
// pay for a block each; the parser's runs start with blocks.
template <class InRun, class Stops>
inline std::size_t skipRun(const char* data, std::size_t i, std::size_t n, InRun inRun, Stops stops,
                           std::size_t oneByOne = 0) noexcept {
  for (const std::size_t first = n - i > oneByOne ? i + oneByOne : n; i < first; ++i) {
    if (!inRun(static_cast<unsigned char>(data[i]))) return i;
  }
  bool done = false;
  i = skipBlocks(data, i, n, stops, &done);
  if (done) return i;
  while (i < n && inRun(static_cast<unsigned char>(data[i]))) ++i;
  return i;
}

template <class Stops>
inline std::size_t skipClass(const char* data, std::size_t i, std::size_t n, std::uint8_t cls, Stops stops,
                             std::size_t oneByOne = 0) noexcept {
  return skipRun(
      data, i, n, [cls](unsigned char c) { return isClass(c, cls); }, stops, oneByOne);
}

}  // namespace http
