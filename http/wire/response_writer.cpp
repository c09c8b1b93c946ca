// Answer bytes: Date formatting, the pre-built empty 200s, redirects, 404 and the refusal table.
#include "http/wire/response_writer.h"

#include <cstring>
#include <ctime>

#include "http/wire/char_class.h"

namespace http {
namespace {

// Builds answers by appending bytes to a caller's string. writeHead puts down the status line and
// Date, the callers add header lines of their own, and writeTail ends the headers with the length,
// the Connection line and the blank line, after which a body may follow. The Date text is shared
// state: setTime formats it and rebuilds the ready-made 200s from the same two steps, so an answer
// shows the second last set. A redirect is measured before it is written, so the size functions
// and the writing functions must agree byte for byte.
constexpr std::string_view kDatePrefix = "\r\nDate: ";
constexpr std::string_view kTextPlain = "Content-Type: text/plain; charset=utf-8\r\n";

// Both views point at string literals, so an answer may be returned by value and kept.
struct RejectAnswer {
  std::string_view statusLine;  // after "HTTP/1.1 "
  std::string_view body;
};

// One table for every refusal; the status line of a 400 names the reason when there is one.
constexpr RejectAnswer rejectAnswer(Reject reason) noexcept {
  // With no default label, a compiler that checks enum switches can point out a reason added
  // without an answer. None and BadRequest share the plain 400 below.
  switch (reason) {
    case Reject::MissingHost:
      return {"400 Bad Request: missing required Host header", "400 Bad Request: missing required Host header"};
    case Reject::TooManyHosts:
      return {"400 Bad Request: too many Host headers", "400 Bad Request: too many Host headers"};
    case Reject::MalformedHost:
      return {"400 Bad Request: malformed Host header", "400 Bad Request: malformed Host header"};
    case Reject::HeadTooLarge: return {"431 Request Header Fields Too Large", "431 Request Header Fields Too Large"};
    case Reject::UnsupportedTransferEncoding: return {"501 Not Implemented", "Unsupported transfer encoding"};
    case Reject::ExpectationFailed: return {"417 Expectation Failed", "417 Expectation Failed"};
    case Reject::VersionNotSupported: return {"505 HTTP Version Not Supported", "505 HTTP Version Not Supported"};
    case Reject::None:
    case Reject::BadRequest: break;
  }
  return {"400 Bad Request", "400 Bad Request"};
}

void appendNumber(std::string& out, std::size_t value) {
  // Twenty digits hold the largest 64-bit value, 18446744073709551615. They come out lowest first
  // and are pushed in reverse; the do-while makes 0 print as "0".
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  while (n > 0) out.push_back(digits[--n]);
}

// How many bytes HTML escaping adds for each byte: the entities below replace one byte each.
inline constexpr auto kHtmlExtra = [] {
  std::array<std::uint8_t, 256> t{};
  t['&'] = 4;   // &amp;
  t['<'] = 3;   // &lt;
  t['>'] = 3;   // &gt;
  t['"'] = 4;   // &#34;
  t['\''] = 4;  // &#39;
  return t;
}();

// Every replaced byte adds four bytes, but "<" and ">" add three.
std::size_t htmlEscapedSize(std::string_view text) noexcept {
  std::size_t tail = 0;
  const std::size_t replaced = countBlocks(text.data(), text.size(), &tail, htmlStops);
  const std::size_t angles = countBlocks(text.data(), text.size(), &tail, angleStops);
  // An angle bracket is counted in both totals, so it nets 4 - 1 = 3.
  std::size_t size = text.size() + 4 * replaced - angles;
  // The bytes from `tail` on are added singly from the table. By either route "a<b&" comes to 4 +
  // 3 + 4 = 11, the length of "a&lt;b&amp;".
  for (std::size_t i = tail; i < text.size(); ++i) size += kHtmlExtra[static_cast<unsigned char>(text[i])];
  return size;
}

// Fills `to`, which has room for htmlEscapedSize(text) bytes: runs without markup are found
// sixteen bytes at a time and copied in one call each, each entity with a store of known size.
void fillHtmlEscaped(char* to, std::string_view text) noexcept {
  const char* data = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const std::size_t end = skipRun(
        data, i, n, [](unsigned char c) { return kHtmlExtra[c] == 0; }, htmlStops, 8);
    if (end > i) std::memcpy(to, data + i, end - i);
    to += end - i;
    // The text ended without another markup byte; this return also keeps data[end] below from
    // reading past it.
    if (end == n) return;
    switch (data[end]) {
      case '&':
        std::memcpy(to, "&amp;", 5);
        to += 5;
        break;
      case '<':
        std::memcpy(to, "&lt;", 4);
        to += 4;
        break;
      case '>':
        std::memcpy(to, "&gt;", 4);
        to += 4;
        break;
      case '"':
        std::memcpy(to, "&#34;", 5);
        to += 5;
        break;
      // Only the apostrophe is left: a run stops just at bytes with a nonzero kHtmlExtra, and the
      // other four have cases. A byte added to that table needs a case here too, or it would be
      // written as an apostrophe.
      default:
        std::memcpy(to, "&#39;", 5);
        to += 5;
        break;
    }
    i = end + 1;
  }
}

}  // namespace

// Writes exactly 29 bytes with no terminator, so `out` is used with its length. Second 0 gives
// "Thu, 01 Jan 1970 00:00:00 GMT".
void formatHttpDate(long long epochSeconds, char out[kDateLength]) noexcept {
  // Three letters a name, in the order tm counts from 0 (Sunday, January): weekday 4 starts at
  // offset 12, "Thu". Fixed tables keep the names independent of the locale.
  static constexpr char kDays[] = "SunMonTueWedThuFriSat";
  static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const std::time_t t = static_cast<std::time_t>(epochSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  const auto two = [](char* p, int v) {
    p[0] = static_cast<char>('0' + v / 10 % 10);
    p[1] = static_cast<char>('0' + v % 10);
  };
  std::memcpy(out, kDays + 3 * tm.tm_wday, 3);
  out[3] = ',';
  out[4] = ' ';
  two(out + 5, tm.tm_mday);
  out[7] = ' ';
  std::memcpy(out + 8, kMonths + 3 * tm.tm_mon, 3);
  out[11] = ' ';
  const int year = tm.tm_year + 1900;
  two(out + 12, year / 100);
  two(out + 14, year % 100);
  out[16] = ' ';
  two(out + 17, tm.tm_hour);
  out[19] = ':';
  two(out + 20, tm.tm_min);
  out[22] = ':';
  two(out + 23, tm.tm_sec);
  std::memcpy(out + 25, " GMT", 4);
}

// Each phrase must fit the 64-byte line in writeOtherStatus after the four bytes of code and
// space; the longest here, 21 bytes, makes 25.
const char* reasonPhrase(std::uint16_t status) noexcept {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

ResponseWriter::ResponseWriter() noexcept { setTime(static_cast<long long>(std::time(nullptr))); }

void ResponseWriter::setTime(long long epochSeconds) noexcept {
  // The Date has a resolution of one second, so calls within the same second have nothing to
  // rebuild.
  if (epochSeconds == second_) return;
  second_ = epochSeconds;
  // Must come before the loop: writeHead copies date_ into each answer.
  formatHttpDate(epochSeconds, date_);
  try {
    for (int head = 0; head < 2; ++head) {
      for (int conn = 0; conn < 3; ++conn) {
        // The first index is 0 for answers with "Content-Length: 0" and 1 for those without a
        // length, as a HEAD gets; the second is the ConnHeader value.
        std::string& answers = ok_[head][conn];
        answers.clear();
        writeHead(answers, "200 OK");
        writeTail(answers, head == 0, 0, static_cast<ConnHeader>(conn));
        // Measured while the string holds a single answer, so the loop below appends whole answers
        // and the result is kOkCopies of them back to back.
        const std::size_t one = answers.size();
        answers.reserve(one * kOkCopies);
        while (answers.size() < one * kOkCopies) answers.append(answers.data(), one);
      }
    }
  } catch (...) {
    // The strings were sized on the first call; later refreshes reuse their storage.
  }
}

// `statusLine` comes without the version or a line end: kDatePrefix starts with the CRLF that
// closes it. The Date line is closed here, so header lines can follow directly.
void ResponseWriter::writeHead(std::string& out, std::string_view statusLine) const {
  out.append("HTTP/1.1 ").append(statusLine).append(kDatePrefix).append(date_, kDateLength).append("\r\n");
}

// Must be the last header step, since it writes the blank line. ConnHeader::None adds no line.
// tailSize counts these same bytes, so a change here needs one there.
void ResponseWriter::writeTail(std::string& out, bool withLength, std::size_t length, ConnHeader conn) {
  if (withLength) {
    out.append("Content-Length: ");
    appendNumber(out, length);
    out.append("\r\n");
  }
  if (conn == ConnHeader::Close) out.append("Connection: close\r\n");
  if (conn == ConnHeader::KeepAlive) out.append("Connection: keep-alive\r\n");
  out.append("\r\n");
}

void ResponseWriter::writeOtherStatus(std::string& out, std::uint16_t status, bool isHead, ConnHeader conn) const {
  char line[64];
  std::size_t n = 0;
  // The remainder keeps the hundreds to one digit, so the code is always three characters.
  const auto code = static_cast<unsigned>(status % 1000);
  line[n++] = static_cast<char>('0' + code / 100);
  line[n++] = static_cast<char>('0' + code / 10 % 10);
  line[n++] = static_cast<char>('0' + code % 10);
  line[n++] = ' ';
  const char* reason = reasonPhrase(status);
  const std::size_t reasonLength = std::strlen(reason);
  std::memcpy(line + n, reason, reasonLength);
  n += reasonLength;
  writeHead(out, std::string_view(line, n));
  writeTail(out, !isHead, 0, conn);
}

namespace {

constexpr std::string_view kRedirectStatus = "301 Moved Permanently";
constexpr std::string_view kRedirectType = "Content-Type: text/html; charset=utf-8\r\n";
constexpr std::string_view kBodyStart = "<a href=\"";
constexpr std::string_view kBodyEnd = "\">Moved Permanently</a>.\n\n";

// Must agree with appendNumber: 0 takes one digit, 1234 takes four.
std::size_t digitCount(std::size_t value) noexcept {
  std::size_t n = 1;
  while (value >= 10) {
    value /= 10;
    ++n;
  }
  return n;
}

std::size_t tailSize(bool withLength, std::size_t length, ConnHeader conn) noexcept {
  // Starts with the blank line's two bytes. A length of 0 with no Connection line gives 2 + 16 + 1
  // + 2 = 21.
  std::size_t n = 2;
  if (withLength) n += std::string_view("Content-Length: ").size() + digitCount(length) + 2;
  if (conn == ConnHeader::Close) n += std::string_view("Connection: close\r\n").size();
  if (conn == ConnHeader::KeepAlive) n += std::string_view("Connection: keep-alive\r\n").size();
  return n;
}

// The Location's size, and the size of its HTML-escaped copy in the body.
struct LocationSizes {
  std::size_t plain;
  std::size_t html;
};

LocationSizes locationSizes(const RedirectTarget& t) noexcept {
  // The escaped path has the same size in both copies, and each markup byte left in it adds four
  // in the HTML one. That factor holds only while no "<" or ">" is left there, as those add three.
  // Origin and query are written as given, so they are measured whole.
  const std::size_t path = escapedPathSize(t.path);
  return {t.origin.size() + path + t.query.size(),
          htmlEscapedSize(t.origin) + path + 4 * htmlMarkupInEscapedPath(t.path) + htmlEscapedSize(t.query)};
}

}  // namespace

std::size_t ResponseWriter::redirectSize(const RedirectTarget& target, Method method, ConnHeader conn) noexcept {
  const LocationSizes location = locationSizes(target);
  std::size_t n = std::string_view("HTTP/1.1 ").size() + kRedirectStatus.size() + kDatePrefix.size() + kDateLength + 2;
  n += std::string_view("Location: ").size() + location.plain + 2;
  const bool isHead = method == Method::Head;
  // Methods other than GET and HEAD get an empty body with "Content-Length: 0" and no
  // Content-Type, the same branch as in writeRedirect.
  if (method != Method::Get && !isHead) return n + tailSize(true, 0, conn);
  const std::size_t body = kBodyStart.size() + location.html + kBodyEnd.size();
  return n + kRedirectType.size() + tailSize(!isHead, body, conn) + (isHead ? 0 : body);
}

std::size_t ResponseWriter::redirectBound(std::string_view target) noexcept {
  // Each byte of the target adds at most 3 to the Location (escaped) and, in the body, those 3 or
  // the HTML entity a byte kept as it was becomes.
  const std::size_t escaped = escapedPathSize(target);
  // Adds to the escaped size only what HTML escaping adds to the raw target. If "/a&b" needs no
  // percent escapes, this is 4 + 8 - 4 = 8 and the bound is 512 + 4 + 8 = 524.
  const std::size_t html = escaped + htmlEscapedSize(target) - target.size();
  constexpr std::size_t kFixed = 512;  // status line, Date, the other headers, the link's markup
  return kFixed + escaped + html;
}

void ResponseWriter::writeRedirect(std::string& out, const RedirectTarget& target, Method method,
                                   ConnHeader conn) const {
  // One allocation of the exact size at most; the Location is written once in place and copied,
  // escaped for HTML, from there into the body.
  const LocationSizes location = locationSizes(target);
  const std::size_t begin = out.size();
  const std::size_t size = redirectSize(target, method, conn);
  // `out` may already hold earlier answers, which are carried over. The reserve comes before any
  // change to `out`, so if it throws, `out` is as it was.
  if (out.capacity() < begin + size) {
    std::string grown;
    grown.reserve(begin + size);
    grown.append(out);
    out.swap(grown);
  }
  writeHead(out, kRedirectStatus);
  out.append("Location: ");
  // Kept as an offset, not a pointer, so it stays right wherever the string's storage lies.
  const std::size_t locationStart = out.size();
  out.append(target.origin);
  const std::size_t pathStart = out.size();
  // The resize makes room for exactly the bytes fillEscapedPath then writes in place; the two
  // sizes must match or the Location would be wrong.
  out.resize(pathStart + escapedPathSize(target.path));
  fillEscapedPath(out.data() + pathStart, target.path);
  out.append(target.query).append("\r\n");
  const bool isHead = method == Method::Head;
  if (method != Method::Get && !isHead) {
    writeTail(out, true, 0, conn);
    return;
  }
  out.append(kRedirectType);
  // The body's length is announced before the body exists, so it rests on location.html being
  // exact.
  writeTail(out, !isHead, kBodyStart.size() + location.html + kBodyEnd.size(), conn);
  if (isHead) return;
  out.append(kBodyStart);
  const std::size_t bodyStart = out.size();
  out.resize(bodyStart + location.html);  // within the capacity reserved above: nothing moves
  // Source and destination lie in the same string but do not overlap: the Location ends before the
  // body starts. Both pointers are taken after the resize, and location.plain leaves out the
  // line's CRLF.
  fillHtmlEscaped(out.data() + bodyStart, std::string_view(out.data() + locationStart, location.plain));
  out.append(kBodyEnd);
}

void ResponseWriter::writeNotFound(std::string& out, bool isHead, ConnHeader conn) const {
  static constexpr std::string_view kBody = "404 page not found\n";
  writeHead(out, "404 Not Found");
  out.append(kTextPlain).append("X-Content-Type-Options: nosniff\r\n");
  // A HEAD answer carries neither the length nor the body, but keeps the same type headers.
  writeTail(out, !isHead, kBody.size(), conn);
  if (!isHead) out.append(kBody);
}

void ResponseWriter::writeReject(std::string& out, Reject reason) const {
  const RejectAnswer answer = rejectAnswer(reason);
  writeHead(out, answer.statusLine);
  out.append(kTextPlain);
  // A refusal closes the connection whatever the request asked for, and sends its body in every
  // case, as no method is passed in.
  writeTail(out, true, answer.body.size(), ConnHeader::Close);
  out.append(answer.body);
}

}  // namespace http
