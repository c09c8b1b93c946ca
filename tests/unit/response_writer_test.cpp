// Answer bytes: the Date format, the empty 200s, the refusal table and the redirect body.
#include "http/response_writer.h"

#include <string>

#include <gtest/gtest.h>

namespace http {
namespace {

constexpr long long kSomeSecond = 1797385000;

TEST(HttpDate, ImfFixdate) {
  char date[kDateLength];
  formatHttpDate(0, date);
  EXPECT_EQ(std::string_view(date, kDateLength), "Thu, 01 Jan 1970 00:00:00 GMT");
  formatHttpDate(951825600, date);  // a leap day
  EXPECT_EQ(std::string_view(date, kDateLength), "Tue, 29 Feb 2000 12:00:00 GMT");
  formatHttpDate(kSomeSecond, date);
  EXPECT_EQ(std::string_view(date, kDateLength), "Wed, 16 Dec 2026 01:36:40 GMT");
}

std::string answer(auto write) {
  ResponseWriter writer;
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
  const Case cases[] = {
      {false, ConnHeader::None, "HTTP/1.1 200 OK\r\n" + date + "Content-Length: 0\r\n\r\n"},
      {false, ConnHeader::Close, "HTTP/1.1 200 OK\r\n" + date + "Content-Length: 0\r\nConnection: close\r\n\r\n"},
      {false, ConnHeader::KeepAlive,
       "HTTP/1.1 200 OK\r\n" + date + "Content-Length: 0\r\nConnection: keep-alive\r\n\r\n"},
      {true, ConnHeader::None, "HTTP/1.1 200 OK\r\n" + date + "\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(answer([&](ResponseWriter& w, std::string& out) { w.writeStatus(out, 200, c.isHead, c.conn); }),
              c.want);
  }
  EXPECT_EQ(answer([](ResponseWriter& w, std::string& out) { w.writeStatus(out, 503, false, ConnHeader::None); }),
            "HTTP/1.1 503 Service Unavailable\r\n" + date + "Content-Length: 0\r\n\r\n");
}

TEST(ResponseWriter, RefusalsNameTheirReasonAndClose) {
  const std::string out = answer([](ResponseWriter& w, std::string& o) { w.writeReject(o, Reject::MissingHost); });
  EXPECT_EQ(out,
            "HTTP/1.1 400 Bad Request: missing required Host header\r\n"
            "Date: Thu, 01 Jan 1970 00:00:00 GMT\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 45\r\nConnection: close\r\n\r\n"
            "400 Bad Request: missing required Host header");
  const std::string notImplemented =
      answer([](ResponseWriter& w, std::string& o) { w.writeReject(o, Reject::UnsupportedTransferEncoding); });
  EXPECT_TRUE(notImplemented.starts_with("HTTP/1.1 501 Not Implemented\r\n"));
  EXPECT_TRUE(notImplemented.ends_with("\r\n\r\nUnsupported transfer encoding"));
  EXPECT_TRUE(answer([](ResponseWriter& w, std::string& o) { w.writeReject(o, Reject::HeadTooLarge); })
                  .starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
}

TEST(ResponseWriter, RedirectBodyEscapesTheLocation) {
  const std::string out = answer([](ResponseWriter& w, std::string& o) {
    w.writeRedirect(o, "/a?x=1&y='2'", Method::Get, ConnHeader::None);
  });
  EXPECT_NE(out.find("\r\nLocation: /a?x=1&y='2'\r\n"), std::string::npos);
  EXPECT_TRUE(out.ends_with("\r\n\r\n<a href=\"/a?x=1&amp;y=&#39;2&#39;\">Moved Permanently</a>.\n\n"));
  const std::string head = answer([](ResponseWriter& w, std::string& o) {
    w.writeRedirect(o, "/a", Method::Head, ConnHeader::None);
  });
  EXPECT_EQ(head.find("Content-Length"), std::string::npos);
  EXPECT_TRUE(head.ends_with("\r\n\r\n"));
  const std::string post = answer([](ResponseWriter& w, std::string& o) {
    w.writeRedirect(o, "/a", Method::Other, ConnHeader::None);
  });
  EXPECT_TRUE(post.ends_with("Content-Length: 0\r\n\r\n"));
}

TEST(ResponseWriter, NotFoundBody) {
  const std::string out = answer([](ResponseWriter& w, std::string& o) { w.writeNotFound(o, false, ConnHeader::None); });
  EXPECT_TRUE(out.starts_with("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_TRUE(out.ends_with("Content-Length: 19\r\n\r\n404 page not found\n"));
}

}  // namespace
}  // namespace http
