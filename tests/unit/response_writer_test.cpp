// Answer bytes: the Date format, the empty 200s, the refusal table and the redirect body; and the
// cost of a redirect for a target near the head limit, printed for reading, never asserted.
#include "http/wire/response_writer.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "http/wire/router.h"

namespace http {
namespace {

// Compares the text of answers, in full or by their start and end, so that a lost blank line or a
// wrong length shows up. Small answers come from answer(), which runs one write call on a new
// writer whose clock stands at second 0. The long redirect test chains two parts: the Router
// builds the location from the target, and the writer then puts that location into header and
// body. The cost test times the same chain with a per-thread CPU clock.
constexpr long long kSomeSecond = 1797385000;

TEST(HttpDate, ImfFixdate) {
  // The buffer holds exactly the 29 characters of the date; the views below pass the length, so no
  // terminating zero is relied on.
  char date[kDateLength];
  formatHttpDate(0, date);
  EXPECT_EQ(std::string_view(date, kDateLength), "Thu, 01 Jan 1970 00:00:00 GMT");
  formatHttpDate(951825600, date);  // a leap day
  EXPECT_EQ(std::string_view(date, kDateLength), "Tue, 29 Feb 2000 12:00:00 GMT");
  // 1797385000 is 20803 whole days plus 5800 seconds, and 5800 seconds is 01:36:40.
  formatHttpDate(kSomeSecond, date);
  EXPECT_EQ(std::string_view(date, kDateLength), "Wed, 16 Dec 2026 01:36:40 GMT");
}

std::string answer(auto write) {
  ResponseWriter writer;
  // Must come before the write call: the expected Date lines below are all the one for second 0.
  writer.setTime(0);
  std::string out;
  write(writer, out);
  return out;
}

TEST(ResponseWriter, EmptyOkAnswersCarryOnlyDateLengthAndConnection) {
  const std::string date = "Date: Thu, 01 Jan 1970 00:00:00 GMT\r\n";
  struct Case {
    bool isHead;
    ConnHeader conn;
    std::string want;
  };
  // With status 200 and no body, a GET-like answer still states Content-Length: 0, while the HEAD
  // answer leaves the length out. ConnHeader::None adds no Connection line at all.
  const Case cases[] = {
      {false, ConnHeader::None, "HTTP/1.1 200 OK\r\n" + date + "Content-Length: 0\r\n\r\n"},
      {false, ConnHeader::Close, "HTTP/1.1 200 OK\r\n" + date + "Content-Length: 0\r\nConnection: close\r\n\r\n"},
      {false, ConnHeader::KeepAlive,
       "HTTP/1.1 200 OK\r\n" + date + "Content-Length: 0\r\nConnection: keep-alive\r\n\r\n"},
      {true, ConnHeader::None, "HTTP/1.1 200 OK\r\n" + date + "\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(answer([&](ResponseWriter& w, std::string& out) { w.writeStatus(out, 200, c.isHead, c.conn); }), c.want);
  }
  EXPECT_EQ(answer([](ResponseWriter& w, std::string& out) { w.writeStatus(out, 503, false, ConnHeader::None); }),
            "HTTP/1.1 503 Service Unavailable\r\n" + date + "Content-Length: 0\r\n\r\n");
}

TEST(ResponseWriter, RefusalsNameTheirReasonAndClose) {
  // The reason stands both in the status line and in the body. The body is 15 characters of code
  // and phrase, 2 for the colon and space and 28 of reason, hence Content-Length 45.
  const std::string out = answer([](ResponseWriter& w, std::string& o) { w.writeReject(o, Reject::MissingHost); });
  EXPECT_EQ(out,
            "HTTP/1.1 400 Bad Request: missing required Host header\r\n"
            "Date: Thu, 01 Jan 1970 00:00:00 GMT\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 45\r\nConnection: close\r\n\r\n"
            "400 Bad Request: missing required Host header");
  // Here the status line keeps the standard phrase and the reason is in the body alone. Matching
  // from the blank line to the end proves that nothing else is in the body.
  const std::string notImplemented =
      answer([](ResponseWriter& w, std::string& o) { w.writeReject(o, Reject::UnsupportedTransferEncoding); });
  EXPECT_TRUE(notImplemented.starts_with("HTTP/1.1 501 Not Implemented\r\n"));
  EXPECT_TRUE(notImplemented.ends_with("\r\n\r\nUnsupported transfer encoding"));
  EXPECT_TRUE(answer([](ResponseWriter& w, std::string& o) {
                w.writeReject(o, Reject::HeadTooLarge);
              }).starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
}

TEST(ResponseWriter, RedirectBodyEscapesTheLocation) {
  const std::string out = answer(
      [](ResponseWriter& w, std::string& o) { w.writeRedirect(o, "/a?x=1&y='2'", Method::Get, ConnHeader::None); });
  // The header carries the location unescaped; only the copy inside the href attribute turns &
  // into &amp; and ' into &#39;.
  EXPECT_NE(out.find("\r\nLocation: /a?x=1&y='2'\r\n"), std::string::npos);
  EXPECT_TRUE(out.ends_with("\r\n\r\n<a href=\"/a?x=1&amp;y=&#39;2&#39;\">Moved Permanently</a>.\n\n"));
  const std::string head =
      answer([](ResponseWriter& w, std::string& o) { w.writeRedirect(o, "/a", Method::Head, ConnHeader::None); });
  // A HEAD redirect has neither body nor Content-Length; ending in the blank line shows that no
  // body bytes follow.
  EXPECT_EQ(head.find("Content-Length"), std::string::npos);
  EXPECT_TRUE(head.ends_with("\r\n\r\n"));
  const std::string post =
      answer([](ResponseWriter& w, std::string& o) { w.writeRedirect(o, "/a", Method::Other, ConnHeader::None); });
  // Methods other than GET and HEAD get the Location without the HTML link, so the length is
  // stated as 0.
  EXPECT_TRUE(post.ends_with("Content-Length: 0\r\n\r\n"));
}

TEST(ResponseWriter, NotFoundBody) {
  const std::string out =
      answer([](ResponseWriter& w, std::string& o) { w.writeNotFound(o, false, ConnHeader::None); });
  EXPECT_TRUE(out.starts_with("HTTP/1.1 404 Not Found\r\n"));
  // The 19 counts the newline after the 18 visible characters.
  EXPECT_TRUE(out.ends_with("Content-Length: 19\r\n\r\n404 page not found\n"));
}

// A long target whose redirect must escape bytes scattered through both path and query: the answer
// is what escaping byte by byte gives.
TEST(ResponseWriter, LongRedirectEscapesEveryRunExactly) {
  std::string target = "/";
  std::string path = "/";
  std::string query;
  for (int i = 0; i < 2000; ++i) {
    // Each round adds one piece to the target and the matching piece to the expected path. For i =
    // 8 the target gets seg8"x// and the path seg8%22x/: the quote is percent-encoded and the
    // double slash shrinks to one. The changing run of x varies the distance between escapes.
    target += "seg" + std::to_string(i) + "\"" + std::string(static_cast<std::size_t>(i % 7), 'x') + "//";
    path += "seg" + std::to_string(i) + "%22" + std::string(static_cast<std::size_t>(i % 7), 'x') + "/";
    // The query is expected in the location exactly as sent, so one string serves for both. For i
    // = 8 the piece is a<qqq&'.
    query += "a<" + std::string(static_cast<std::size_t>(i % 5), 'q') + "&'";
  }
  target += "end?" + query;
  const std::string location = path + "end?" + query;
  Router router;
  router.handle("/", [](Response& r, const Request&) noexcept { r.status = 200; });
  RequestHead head;
  head.target = target;
  std::string gotLocation;
  RedirectSpace scratch;
  // An assertion that stops the test, because everything after it works on gotLocation.
  ASSERT_EQ(router.route(head, gotLocation, scratch).kind, RouteKind::Redirect);
  EXPECT_EQ(gotLocation, location);

  std::string escaped;
  // Double quotes and > need no branch: the quotes of the path are already %22, and the query
  // contains neither character.
  for (const char c : location) {
    if (c == '&')
      escaped += "&amp;";
    else if (c == '<')
      escaped += "&lt;";
    else if (c == '\'')
      escaped += "&#39;";
    else
      escaped += c;
  }
  const std::string body = "<a href=\"" + escaped + "\">Moved Permanently</a>.\n\n";
  const std::string out = answer(
      [&](ResponseWriter& w, std::string& o) { w.writeRedirect(o, gotLocation, Method::Get, ConnHeader::None); });
  // The length must count the escaped body. Each of the 2000 query pieces grows by 3 bytes for <
  // and 4 each for & and ', so the body's link is 22,000 bytes longer than the location.
  EXPECT_TRUE(out.ends_with("Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  EXPECT_NE(out.find("\r\nLocation: " + location + "\r\n"), std::string::npos);
}

double cpuSeconds() {
  // Time of the calling thread only, so waiting and other threads' work do not enter the figures.
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Routing and writing one redirect for a 1 MiB target, the largest a head may carry. Prints the
// median CPU time of a few runs and the answer's size; a benchmark, so nothing is asserted.
TEST(RedirectCost, PrintsCpuTimeForOneMebibyteTarget) {
  struct Shape {
    const char* name;
    std::string target;
  };
  const std::size_t n = std::size_t{1} << 20;
  // Each target contains a double slash, which is what makes the router answer with a redirect.
  // The quotes in the second path grow to three bytes each as %22; those in the third travel
  // unchanged in the Location and grow to five bytes each only in the body.
  const Shape shapes[] = {
      {"plain /aaa...a//b", "/" + std::string(n, 'a') + "//b"},
      {"every path byte escaped /\"\"...//b", "/" + std::string(n, '"') + "//b"},
      {"query of quotes //x?''...", "//x?" + std::string(n, '\'')},
  };
  Router router;
  router.handle("/", [](Response& r, const Request&) noexcept { r.status = 200; });
  ResponseWriter writer;
  for (const Shape& shape : shapes) {
    RequestHead head;
    head.method = Method::Get;
    head.target = shape.target;
    // Fresh buffers, as for the first long redirect a loop builds, then the same buffers again, as
    // for the ones after it (the loop keeps its location, scratch and output buffers).
    for (const bool fresh : {true, false}) {
      // Declared per mode, so the first of the seven "reused" runs still has to grow the buffers;
      // the median keeps that one run from setting the result.
      std::string out;
      RedirectSpace space;
      double times[7];
      for (double& t : times) {
        if (fresh) {
          // Done before the clock is read, so giving the old memory back is not timed.
          space.release();
          out = std::string();
        }
        out.clear();
        const double start = cpuSeconds();
        // This overload takes no location string and returns the location in route.redirect, which
        // is used up before the next run touches space again.
        const Route route = router.route(head, space);
        writer.writeRedirect(out, route.redirect, Method::Get, ConnHeader::None);
        t = cpuSeconds() - start;
      }
      std::sort(std::begin(times), std::end(times));
      // After sorting, index 3 is the middle of seven values. The size is that of the last run,
      // since out is cleared before each one.
      std::printf("redirect for %s, %s buffers: %.2f ms CPU (median of 7); answer %zu bytes\n", shape.name,
                  fresh ? "fresh" : "reused", times[3] * 1e3, out.size());
    }
  }
}

}  // namespace
}  // namespace http
