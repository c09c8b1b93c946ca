// Status and headers -> bytes appended to a caller's buffer. The empty 200 answers are kept
// pre-built with the current Date in them; the Date text is refreshed once a second.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/wire/request_parser.h"
#include "http/wire/router.h"

namespace http {

// The Connection header an answer carries, as the persistence rules decide.
enum class ConnHeader : std::uint8_t { None, Close, KeepAlive };

// "Wed, 16 Dec 2026 01:36:36 GMT": IMF-fixdate, always 29 bytes.
inline constexpr std::size_t kDateLength = 29;
void formatHttpDate(long long epochSeconds, char out[kDateLength]) noexcept;

class ResponseWriter {
 public:
  ResponseWriter() noexcept;
  // Brings the Date up to the given second; cheap when the second has not changed.
  void setTime(long long epochSeconds) noexcept;

  // Any status a handler set, with no body; HEAD answers carry no Content-Length. The empty 200,
  // the answer to nearly every request, is one copy of its pre-built bytes, inlined into the caller.
  void writeStatus(std::string& out, std::uint16_t status, bool isHead, ConnHeader conn) const {
    if (status == 200) {
      const std::string_view answers = okAnswers(isHead, conn);
      out.append(answers.data(), answers.size() / kOkCopies);
      return;
    }
    writeOtherStatus(out, status, isHead, conn);
  }
  // The empty 200 that writeStatus writes, kOkCopies times back to back: the first k * size() /
  // kOkCopies bytes are k of them, for a run of pipelined answers written in one piece. The same
  // storage until the next setTime().
  static constexpr std::size_t kOkCopies = 16;
  std::string_view okAnswers(bool isHead, ConnHeader conn) const noexcept {
    return ok_[isHead ? 1 : 0][static_cast<int>(conn)];
  }
  // A 301 to the target's Location, written straight into `out` in one piece of exactly
  // redirectSize() bytes: nothing is built on the side.
  void writeRedirect(std::string& out, const RedirectTarget& target, Method method, ConnHeader conn) const;
  void writeRedirect(std::string& out, std::string_view location, Method method, ConnHeader conn) const {
    writeRedirect(out, RedirectTarget{location, {}, {}}, method, conn);
  }
  // What writeRedirect() appends, known before a byte of it is written.
  static std::size_t redirectSize(const RedirectTarget& target, Method method, ConnHeader conn) noexcept;
  // At least what a redirect for `target` can take, known before routing: its Location is at most
  // the whole target escaped, whatever cleaning takes away.
  static std::size_t redirectBound(std::string_view target) noexcept;
  void writeNotFound(std::string& out, bool isHead, ConnHeader conn) const;
  // The answer for a refused request; these always close the connection.
  void writeReject(std::string& out, Reject reason) const;

 private:
  void writeOtherStatus(std::string& out, std::uint16_t status, bool isHead, ConnHeader conn) const;
  void writeHead(std::string& out, std::string_view statusLine) const;
  static void writeTail(std::string& out, bool withLength, std::size_t length, ConnHeader conn);

  long long second_ = -1;
  char date_[kDateLength] = {};
  // The empty 200s, kOkCopies of each, indexed by [isHead][ConnHeader], with today's Date already
  // in place.
  std::array<std::array<std::string, 3>, 2> ok_;
};

const char* reasonPhrase(std::uint16_t status) noexcept;

}  // namespace http
