// The request parser: the same verdict and head however the bytes are split, the header limit,
// and the facts it keeps for framing and persistence.
#include "http/wire/request_parser.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "guarded_bytes.h"
#include "tests/support/head_facts.h"

namespace http {
namespace {

struct Outcome {
  ParseStatus status = ParseStatus::NeedMore;
  Reject reason = Reject::None;
  std::size_t consumed = 0;  // over all chunks
  std::string target;
  testing::HeadFacts facts;
};

// Feeds the pieces as a connection does: each chunk lives only until the next one arrives.
Outcome feedPieces(const std::vector<std::string_view>& pieces) {
  RequestParser parser;
  Outcome out;
  for (const std::string_view piece : pieces) {
    const GuardedBytes chunk(piece);
    const ParseStep step = parser.feed(chunk.view());
    out.consumed += step.consumed;
    out.status = step.status;
    out.reason = step.reason;
    if (step.status != ParseStatus::NeedMore) {
      if (step.status == ParseStatus::Complete) {
        const RequestHead& h = parser.head();
        out.target = std::string(h.target);
        out.facts = testing::factsOf(h);
      }
      break;
    }
  }
  return out;
}

Outcome feedWhole(std::string_view wire) { return feedPieces({wire}); }
Outcome feedInTwo(std::string_view wire, std::size_t cut) {
  return feedPieces({wire.substr(0, cut), wire.substr(cut)});
}

struct HeadCase {
  const char* name;
  std::string_view wire;
  ParseStatus want;
  Reject reason = Reject::None;
};

const HeadCase kHeadCases[] = {
    {"minimal_get", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", ParseStatus::Complete},
    {"bare_lf_lines", "GET / HTTP/1.1\nHost: a\n\n", ParseStatus::Complete},
    {"empty_lines_before", "\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", ParseStatus::Complete},
    {"http10_without_host", "GET /x HTTP/1.0\r\n\r\n", ParseStatus::Complete},
    {"connect_without_host", "CONNECT h:443 HTTP/1.1\r\n\r\n", ParseStatus::Complete},
    {"later_minor_version", "GET / HTTP/1.7\r\nHost: a\r\n\r\n", ParseStatus::Complete},
    {"empty_host_allowed", "GET / HTTP/1.1\r\nHost:\r\n\r\n", ParseStatus::Complete},
    {"host_with_port_and_ows", "GET / HTTP/1.1\r\nHost: \t[::1]:80 \t\r\n\r\n", ParseStatus::Complete},
    {"host_forms",  // reg-name with escapes and sub-delims, IPv4, IPv6 with an IPv4 tail, IPvFuture
     "GET / HTTP/1.1\r\nHost: a-b.c_d~%41!$&'()*+,;=:8080\r\n\r\n", ParseStatus::Complete},
    {"host_ipv4_empty_port", "GET / HTTP/1.1\r\nHost: 10.0.0.1:\r\n\r\n", ParseStatus::Complete},
    {"host_ipv6_ipv4_tail", "GET / HTTP/1.1\r\nHost: [::ffff:10.0.0.1]\r\n\r\n", ParseStatus::Complete},
    {"host_ipv6_full", "GET / HTTP/1.1\r\nHost: [2001:DB8:0:0:8:800:200C:417A]:8080\r\n\r\n", ParseStatus::Complete},
    {"host_ipvfuture", "GET / HTTP/1.1\r\nHost: [v1f.a:b]\r\n\r\n", ParseStatus::Complete},
    {"long_lengths_that_agree",
     "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1000000000000000000\r\nContent-Length: "
     "0001000000000000000000\r\n\r\n",
     ParseStatus::Complete},
    {"obs_text_in_value", "GET / HTTP/1.1\r\nHost: a\r\nX: caf\xc3\xa9\r\n\r\n", ParseStatus::Complete},
    {"same_length_twice", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n",
     ParseStatus::Complete},
    // Each field the server looks at, in the forms clients send most, so that a head read whole
    // and one read in pieces are checked against each other field by field.
    {"usual_fields",
     "POST /upload HTTP/1.1\r\nHOST: 10.0.0.7:8080\r\nUser-Agent: probe/1.0\r\nConnection: Keep-Alive\r\n"
     "Content-Length: 12\r\nExpect: 100-continue\r\n\r\n",
     ParseStatus::Complete},
    {"usual_fields_chunked_close",
     "PUT /a/b HTTP/1.0\r\nConnection: close \r\nTransfer-Encoding: chunked\r\nX-Id: 1\r\nHost:  h \r\n\r\n",
     ParseStatus::Complete},
    // A browser's head: names longer than a block, and names of any token bytes, read whole by
    // the usual reader as by the state machine.
    {"browser_like",
     "GET /a?b=1&c=2 HTTP/1.1\r\nHost: www.example.org\r\nUpgrade-Insecure-Requests: 1\r\n"
     "Sec-Fetch-Mode: navigate\r\nX_Odd!Name~: v\r\nConnection: keep-alive\r\n\r\n",
     ParseStatus::Complete},
    {"connection_list", "GET /?q HTTP/1.1\r\nHost: a\r\nConnection: keep-alive, close\r\n\r\n", ParseStatus::Complete},
    // Runs longer than a 16-byte block in every part of the head, so that split at every byte the
    // first piece ends inside each of them, exactly at an unreadable page.
    {"long_runs",
     "M-SEARCH-AND-ANOTHER-METHOD /a/long/target/of/more/than/two/blocks?q=123 HTTP/1.1\r\n"
     "Host: a-rather-long-host-name.example.com:8080\r\n"
     "X-A-Header-Name-Longer-Than-A-Block: a value longer than two blocks of sixteen bytes\r\n"
     "Content-Length: 000000000000000000000000000000012\r\n\r\n",
     ParseStatus::Complete},
    // A method as long as the usual reader takes, so that split after its space nothing of the
    // target is in the first piece.
    {"longest_usual_method", "ABCDEFGHIJKLMNO / HTTP/1.1\r\nHost: a\r\n\r\n", ParseStatus::Complete},
    {"long_value_cut", "GET / HTTP/1.1\r\nHost: a\r\nX: 0123456789abcdef0123456789abcdef0123", ParseStatus::NeedMore},
    {"control_byte_deep_in_long_value",
     "GET / HTTP/1.1\r\nHost: a\r\nX: 0123456789abcdef0123456789\x7f"
     "abcdef\r\n\r\n",
     ParseStatus::Rejected, Reject::BadRequest},
    {"control_byte_deep_in_long_target", "GET /0123456789abcdef0123456789\x01 HTTP/1.1\r\nHost: a\r\n\r\n",
     ParseStatus::Rejected, Reject::BadRequest},
    {"delimiter_deep_in_long_name", "GET / HTTP/1.1\r\nHost: a\r\nX-0123456789abcdef-01234(x: 1\r\n\r\n",
     ParseStatus::Rejected, Reject::BadRequest},
    {"head_not_finished", "GET / HTTP/1.1\r\nHost: a\r\n", ParseStatus::NeedMore},
    {"only_empty_lines", "\r\n\r\n", ParseStatus::NeedMore},
    {"missing_host", "GET / HTTP/1.1\r\n\r\n", ParseStatus::Rejected, Reject::MissingHost},
    {"two_hosts", "GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", ParseStatus::Rejected, Reject::TooManyHosts},
    {"host_with_slash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", ParseStatus::Rejected, Reject::MalformedHost},
    {"host_with_inner_space", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", ParseStatus::Rejected, Reject::MalformedHost},
    {"host_port_not_digits", "GET / HTTP/1.1\r\nHost: x:8a\r\n\r\n", ParseStatus::Rejected, Reject::MalformedHost},
    {"host_two_ports", "GET / HTTP/1.1\r\nHost: x:80:80\r\n\r\n", ParseStatus::Rejected, Reject::MalformedHost},
    {"host_ipv6_without_brackets", "GET / HTTP/1.1\r\nHost: ::1\r\n\r\n", ParseStatus::Rejected, Reject::MalformedHost},
    {"host_bracket_not_ipv6", "GET / HTTP/1.1\r\nHost: [::1::2]:80\r\n\r\n", ParseStatus::Rejected,
     Reject::MalformedHost},
    {"host_bracket_unclosed", "GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", ParseStatus::Rejected, Reject::MalformedHost},
    {"host_text_after_bracket", "GET / HTTP/1.1\r\nHost: [::1]x\r\n\r\n", ParseStatus::Rejected, Reject::MalformedHost},
    {"host_bracket_inside_name", "GET / HTTP/1.1\r\nHost: a[::1]\r\n\r\n", ParseStatus::Rejected,
     Reject::MalformedHost},
    {"host_short_escape", "GET / HTTP/1.1\r\nHost: a%4\r\n\r\n", ParseStatus::Rejected, Reject::MalformedHost},
    {"host_escape_not_hex", "GET / HTTP/1.1\r\nHost: a%zz\r\n\r\n", ParseStatus::Rejected, Reject::MalformedHost},
    {"host_userinfo", "GET / HTTP/1.1\r\nHost: u@a\r\n\r\n", ParseStatus::Rejected, Reject::MalformedHost},
    {"control_byte_in_target", "GET /\x01 HTTP/1.1\r\nHost: a\r\n\r\n", ParseStatus::Rejected, Reject::BadRequest},
    {"space_before_colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", ParseStatus::Rejected, Reject::BadRequest},
    {"obs_fold", "GET / HTTP/1.1\r\nHost: a\r\nX: b\r\n c\r\n\r\n", ParseStatus::Rejected, Reject::BadRequest},
    {"empty_header_name", "GET / HTTP/1.1\r\nHost: a\r\n: b\r\n\r\n", ParseStatus::Rejected, Reject::BadRequest},
    {"nul_in_value", std::string_view("GET / HTTP/1.1\r\nHost: a\r\nX: \0\r\n\r\n", 33), ParseStatus::Rejected,
     Reject::BadRequest},
    {"bare_cr", "GET / HTTP/1.1\rHost: a\r\n\r\n", ParseStatus::Rejected, Reject::BadRequest},
    {"double_space", "GET  / HTTP/1.1\r\nHost: a\r\n\r\n", ParseStatus::Rejected, Reject::BadRequest},
    {"lowercase_version", "GET / http/1.1\r\nHost: a\r\n\r\n", ParseStatus::Rejected, Reject::BadRequest},
    {"two_digit_version", "GET / HTTP/10.1\r\nHost: a\r\n\r\n", ParseStatus::Rejected, Reject::BadRequest},
    {"no_version", "GET /\r\nHost: a\r\n\r\n", ParseStatus::Rejected, Reject::BadRequest},
    {"version_two", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", ParseStatus::Rejected, Reject::VersionNotSupported},
    {"length_with_sign", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: +5\r\n\r\n", ParseStatus::Rejected,
     Reject::BadRequest},
    {"length_list", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5, 5\r\n\r\n", ParseStatus::Rejected,
     Reject::BadRequest},
    {"length_empty", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length:\r\n\r\n", ParseStatus::Rejected,
     Reject::BadRequest},
    {"huge_lengths_differ",
     "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999999999999999999\r\nContent-Length: "
     "99999999999999999999998\r\n\r\n",
     ParseStatus::Rejected, Reject::BadRequest},
    {"huge_and_max_length_differ",
     "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 18446744073709551615\r\nContent-Length: "
     "18446744073709551616\r\n\r\n",
     ParseStatus::Rejected, Reject::BadRequest},
    {"huge_length_with_sign", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -99999999999999999999\r\n\r\n",
     ParseStatus::Rejected, Reject::BadRequest},
    {"lengths_differ", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
     ParseStatus::Rejected, Reject::BadRequest},
    {"gzip_coding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", ParseStatus::Rejected,
     Reject::UnsupportedTransferEncoding},
    {"coding_list", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", ParseStatus::Rejected,
     Reject::UnsupportedTransferEncoding},
    {"two_coding_headers",
     "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
     ParseStatus::Rejected, Reject::UnsupportedTransferEncoding},
    {"unknown_expectation", "GET / HTTP/1.1\r\nHost: a\r\nExpect: foo\r\n\r\n", ParseStatus::Rejected,
     Reject::ExpectationFailed},
};

class ParseHead : public ::testing::TestWithParam<HeadCase> {};

TEST_P(ParseHead, SameAnswerWholeOrSplit) {
  const HeadCase& c = GetParam();
  const Outcome whole = feedWhole(c.wire);
  EXPECT_EQ(whole.status, c.want);
  EXPECT_EQ(whole.reason, c.reason);
  for (std::size_t cut = 1; cut < c.wire.size(); ++cut) {
    const Outcome split = feedInTwo(c.wire, cut);
    EXPECT_EQ(split.status, c.want) << "split at byte " << cut;
    EXPECT_EQ(split.reason, c.reason) << "split at byte " << cut;
    EXPECT_EQ(split.target, whole.target) << "split at byte " << cut;
    EXPECT_TRUE(split.facts == whole.facts) << "split at byte " << cut;
    if (c.want == ParseStatus::Complete) {
      EXPECT_EQ(split.consumed, c.wire.size()) << "split at byte " << cut;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseHead, ::testing::ValuesIn(kHeadCases),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// Where a request names its host: the Host field, or the authority of an absolute-form target,
// which the server uses in its place. Both follow one grammar and are refused in the same words.
struct AuthorityCase {
  const char* name;
  std::string_view authority;
  bool valid;
};

const AuthorityCase kAuthorityCases[] = {
    {"reg_name", "h", true},
    {"reg_name_and_port", "h:8080", true},
    {"escapes_and_sub_delims", "a-b.c_d~%41!$&'()*+,;=:8080", true},
    {"ipv4_and_port", "10.0.0.1:80", true},
    {"empty_port", "h:", true},
    {"ipv6_and_port", "[::1]:8080", true},
    {"ipv6_ipv4_tail", "[::ffff:10.0.0.1]", true},
    {"ipvfuture", "[v1f.a:b]", true},
    {"long_reg_name", "a-rather-long-host-name.example.com:8080", true},
    {"port_with_letters", "h:8x", false},
    {"port_letters_only", "h:http", false},
    {"two_ports", "h:80:80", false},
    {"ipv6_without_brackets", "::1", false},
    {"literal_unclosed", "[::1", false},
    {"bytes_after_literal", "[::1]x", false},
    {"port_not_digits_after_literal", "[::1]:8x", false},
    {"literal_not_an_address", "[::1::2]:80", false},
    {"bracket_inside_name", "a[::1]", false},
    {"short_escape", "a%4", false},
    {"escape_not_hex", "a%zz", false},
    {"userinfo", "u@h", false},
    {"userinfo_and_port", "u:p@h:80", false},
    {"quote", "h\"", false},
};

class ParseAuthority : public ::testing::TestWithParam<AuthorityCase> {};

TEST_P(ParseAuthority, SameVerdictInHostAndInTargetWholeOrSplit) {
  const AuthorityCase& c = GetParam();
  const std::string a(c.authority);
  const std::string wires[] = {
      "GET / HTTP/1.1\r\nHost: " + a + "\r\n\r\n",
      "GET http://" + a + "/p?q HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET HTTP://" + a + " HTTP/1.1\r\nHost: x\r\n\r\n",  // the authority ends the target
      "GET https://" + a + "?q HTTP/1.0\r\n\r\n",
  };
  const ParseStatus want = c.valid ? ParseStatus::Complete : ParseStatus::Rejected;
  const Reject reason = c.valid ? Reject::None : Reject::MalformedHost;
  for (const std::string& wire : wires) {
    const Outcome whole = feedWhole(wire);
    EXPECT_EQ(whole.status, want) << wire;
    EXPECT_EQ(whole.reason, reason) << wire;
    for (std::size_t cut = 1; cut < wire.size(); ++cut) {
      const Outcome split = feedInTwo(wire, cut);
      EXPECT_EQ(split.status, want) << wire << " split at byte " << cut;
      EXPECT_EQ(split.reason, reason) << wire << " split at byte " << cut;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseAuthority, ::testing::ValuesIn(kAuthorityCases),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// An empty host is a valid Host field (a request whose target has no authority may send one), but
// an http or https URI must name a host.
TEST(ParseAuthority, EmptyHostOnlyRefusedInAnHttpUri) {
  for (const std::string_view wire : {
           "GET / HTTP/1.1\r\nHost:\r\n\r\n", "GET / HTTP/1.1\r\nHost: :80\r\n\r\n",
           "GET foo:///x HTTP/1.1\r\nHost: x\r\n\r\n",
           "CONNECT h:8x HTTP/1.1\r\n\r\n",  // an authority of its own, left to the router
       }) {
    EXPECT_EQ(feedWhole(wire).status, ParseStatus::Complete) << wire;
  }
  for (const std::string_view wire : {
           "GET http:///x HTTP/1.1\r\nHost: x\r\n\r\n",
           "GET http://:80/ HTTP/1.1\r\nHost: x\r\n\r\n",
           "GET HTTPS://?q HTTP/1.1\r\nHost: x\r\n\r\n",
           "GET http:// HTTP/1.1\r\nHost: x\r\n\r\n",
       }) {
    const Outcome out = feedWhole(wire);
    EXPECT_EQ(out.status, ParseStatus::Rejected) << wire;
    EXPECT_EQ(out.reason, Reject::MalformedHost) << wire;
  }
  // The Host field is still checked when the target names the host.
  EXPECT_EQ(feedWhole("GET http://h/ HTTP/1.1\r\nHost: a b\r\n\r\n").reason, Reject::MalformedHost);
}

// The parser tells the router which targets are clean paths as they stand, however the target is
// split; any doubt leaves the router to look for itself.
TEST(RequestParser, MarksPlainPathsWholeOrSplit) {
  const struct {
    std::string_view target;
    bool plain;
  } cases[] = {
      {"/", true},
      {"/healthz", true},
      {"/a/b/", true},
      {"/a.b/c..d/e.", true},
      {"/a-long-path/of/more/than/two/blocks/of/sixteen/bytes.html", true},
      {"/a-long-path/of/more/than/two/blocks/of/sixteen//bytes", false},
      {"/a-long-path/of/more/than/two/blocks/of/sixteen/./bytes", false},
      {"/a-long-path/of/more/than/two/blocks/of/sixteen/bytes?q", false},
      {"//", false},
      {"/.", false},
      {"/a/..", false},
      {"/a%2Fb", false},
      {"/a#b", false},
      {"http://h/a", false},
      {"*", false},
  };
  for (const auto& c : cases) {
    const std::string wire = "GET " + std::string(c.target) + " HTTP/1.1\r\nHost: a\r\n\r\n";
    for (std::size_t cut = 1; cut <= wire.size(); ++cut) {
      RequestParser parser;
      const GuardedBytes first(std::string_view(wire).substr(0, cut));
      ParseStep step = parser.feed(first.view());
      if (step.status == ParseStatus::NeedMore) {
        const GuardedBytes second(std::string_view(wire).substr(cut));
        step = parser.feed(second.view());
      }
      ASSERT_EQ(step.status, ParseStatus::Complete) << wire;
      EXPECT_EQ(parser.head().plainPath, c.plain) << c.target << " split at byte " << cut;
    }
  }
}

RequestHead parseOne(std::string_view wire) {
  static RequestParser parser;  // the head's target points into the parser or the wire
  parser.reset();
  const ParseStep step = parser.feed(wire);
  EXPECT_EQ(step.status, ParseStatus::Complete) << wire;
  return parser.head();
}

TEST(RequestParser, KeepsTheFactsThatDecideRoutingAndFraming) {
  RequestHead h = parseOne("HEAD /x?y HTTP/1.1\r\nHost: a\r\nConnection: Keep-Alive, CLOSE\r\n\r\n");
  EXPECT_EQ(h.method, Method::Head);
  EXPECT_EQ(h.target, "/x?y");
  EXPECT_TRUE(h.connectionClose);
  EXPECT_TRUE(h.wantsClose());

  h = parseOne("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_TRUE(h.isHttp10());
  EXPECT_FALSE(h.wantsClose());
  EXPECT_TRUE(parseOne("GET / HTTP/1.0\r\n\r\n").wantsClose());
  EXPECT_FALSE(parseOne("GET / HTTP/1.1\r\nHost: a\r\nConnection: keep alive\r\n\r\n").wantsClose());
  EXPECT_FALSE(parseOne("GET / HTTP/1.1\r\nHost: a\r\nConnection: closed\r\n\r\n").wantsClose());

  h = parseOne("PUT / HTTP/1.1\r\nHost: a\r\nContent-Length: 0012 \r\n\r\n");
  EXPECT_EQ(h.framing, BodyFraming::Length);
  EXPECT_EQ(h.contentLength, 12u);
  EXPECT_EQ(parseOne("PUT / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n").framing, BodyFraming::None);
  // Lengths too long for the counter saturate: far above any body the server skips, so the answer
  // closes the connection with the body unread instead of refusing the request.
  for (const char* length : {"1000000000000000000", "9223372036854775807", "18446744073709551616",
                             "99999999999999999999999999999999999999"}) {
    h = parseOne("PUT / HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::string(length) + "\r\n\r\n");
    EXPECT_EQ(h.framing, BodyFraming::Length) << length;
    EXPECT_GE(h.contentLength, 1000000000000000000u) << length;
  }
  EXPECT_EQ(parseOne("PUT / HTTP/1.1\r\nHost: a\r\nContent-Length: 0000000000000000000000007\r\n\r\n").contentLength,
            7u);

  h = parseOne("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked\r\nContent-Length: 3\r\n\r\n");
  EXPECT_EQ(h.framing, BodyFraming::Chunked);
  EXPECT_TRUE(h.lengthWithChunked);

  h = parseOne("POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-Continue\r\nContent-Length: 3\r\n\r\n");
  EXPECT_TRUE(h.expectContinue);
  EXPECT_EQ(parseOne("CONNECT h:1 HTTP/1.1\r\n\r\n").method, Method::Connect);
  EXPECT_EQ(parseOne("OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n").method, Method::Options);
  EXPECT_EQ(parseOne("get / HTTP/1.1\r\nHost: a\r\n\r\n").method, Method::Other);  // methods are case-sensitive
}

TEST(RequestParser, StopsAtTheEndOfTheHeadSoPipelinedBytesStayUnread) {
  RequestParser parser;
  const std::string_view wire = "GET /a HTTP/1.1\r\nHost: a\r\n\r\nGET /b HTTP/1.1\r\n";
  const ParseStep step = parser.feed(wire);
  ASSERT_EQ(step.status, ParseStatus::Complete);
  EXPECT_EQ(wire.substr(step.consumed), "GET /b HTTP/1.1\r\n");
  parser.reset();
  EXPECT_EQ(parser.feed(wire.substr(step.consumed)).status, ParseStatus::NeedMore);
  EXPECT_TRUE(parser.hasStarted());
}

// The limit counts the request line and header; a head that ends exactly at it is accepted.
TEST(RequestParser, HeadLimitIsExactAndCostIsLinearWhenFedByteByByte) {
  const std::string start = "GET / HTTP/1.1\r\nHost: a\r\nX: ";
  const std::string end = "\r\n\r\n";
  std::string fits = start + std::string(kDefaultHeadLimit - start.size() - end.size(), 'v') + end;
  ASSERT_EQ(fits.size(), kDefaultHeadLimit);

  RequestParser parser;
  ParseStep step;
  for (const char c : fits) step = parser.feed(std::string_view(&c, 1));
  EXPECT_EQ(step.status, ParseStatus::Complete);

  const std::string tooBig = start + "v" + fits.substr(start.size());
  parser.reset();
  step = parser.feed(tooBig);
  EXPECT_EQ(step.status, ParseStatus::Rejected);
  EXPECT_EQ(step.reason, Reject::HeadTooLarge);
  EXPECT_LE(step.consumed, kDefaultHeadLimit);
  // Header bytes are not kept: only the target would be.
  EXPECT_EQ(parser.heldBytes() < 64, true);
}

TEST(RequestParser, TargetSpanningReadsIsKeptWholeAndSurvivesAMove) {
  const std::string target = "/" + std::string(5000, 't') + "?q";
  const std::string wire = "GET " + target + " HTTP/1.1\r\nHost: a\r\n\r\n";
  RequestParser parser;
  for (std::size_t i = 0; i < wire.size(); i += 7) {
    std::string piece = wire.substr(i, 7);  // destroyed before the next feed
    if (parser.feed(piece).status != ParseStatus::NeedMore) break;
    if (i == 700) {
      RequestParser moved = std::move(parser);
      parser = std::move(moved);
    }
  }
  EXPECT_EQ(parser.head().target, target);

  RequestParser shortOne;
  ASSERT_EQ(shortOne.feed(std::string("GET /s HTTP/1.1\r\nHo")).status, ParseStatus::NeedMore);
  RequestParser moved = std::move(shortOne);  // a short target lives inside the string object
  ASSERT_EQ(moved.feed(std::string("st: a\r\n\r\n")).status, ParseStatus::Complete);
  EXPECT_EQ(moved.head().target, "/s");
}

// A target that spans reads is held in storage that grows by a quarter, not by doubling, and
// once long in a mapping that holds only the pages written: a crowd of long targets holds little
// more than it sent.
TEST(RequestParser, TargetStorageHoldsLittleMoreThanWasSent) {
  RequestParser parser;
  std::size_t held = 0;  // target bytes sent so far
  ASSERT_EQ(parser.feed(std::string("GET /") + std::string(1999, 'a')).status, ParseStatus::NeedMore);
  held = 2000;
  EXPECT_EQ(parser.heldBytes(), held);
  ASSERT_EQ(parser.feed(std::string(100, 'a')).status, ParseStatus::NeedMore);
  held += 100;
  EXPECT_EQ(parser.heldBytes(), 2500u);  // 2000 and a quarter
  for (std::size_t piece : {1000, 1, 2000, 7, 30000, 5, 100000, 3, 200000, 1}) {
    ASSERT_EQ(parser.feed(std::string(piece, 'b')).status, ParseStatus::NeedMore);
    held += piece;
    EXPECT_GE(parser.heldBytes(), held);
    // Short: a quarter more at most; long: the pages the bytes need.
    const std::size_t most = held < kTargetMappedFrom ? held + held / 4 : (held + 4095) / 4096 * 4096;
    EXPECT_LE(parser.heldBytes(), most) << "after " << held << " bytes";
  }
  ASSERT_EQ(parser.feed(std::string(" HTTP/1.1\r\nHost: a\r\n\r\n")).status, ParseStatus::Complete);
  EXPECT_EQ(parser.head().target.size(), held);
  EXPECT_EQ(parser.head().target.substr(0, 5), "/aaaa");
}

// A target as long as the head limit allows, fed one byte per read: parsing stays linear in the
// bytes (a rescan of what was kept, per read, would be some 10^11 steps), and the store moves its
// bytes only while it is short, a geometric number of times, never once it is long.
TEST(RequestParser, LongTargetFedByteByByteCostsItsBytes) {
  const std::string target = "/" + std::string(kMaxHeaderBytes - 64, 'p');
  const std::string wire = "GET " + target + " HTTP/1.1\r\nHost: a\r\n\r\n";
  RequestParser parser;
  ParseStep step;
  std::size_t grownShort = 0;  // times the short block changed size
  std::size_t lastHeld = 0;
  for (std::size_t i = 0; i < wire.size(); ++i) {
    step = parser.feed(std::string_view(wire).substr(i, 1));
    if (step.status != ParseStatus::NeedMore) break;
    const std::size_t held = parser.heldBytes();
    const std::size_t sent = i + 1 - 4;  // target bytes, after "GET "
    if (held != lastHeld && held < kTargetMappedFrom) ++grownShort;
    if (held >= kTargetMappedFrom && held != lastHeld) {
      // A long target holds the whole pages its bytes need, no more.
      ASSERT_EQ(held % 4096, 0u) << "after " << sent << " bytes";
      ASSERT_TRUE(held >= sent && held - sent < 4096) << held << " held after " << sent << " bytes";
    }
    lastHeld = held;
  }
  ASSERT_EQ(step.status, ParseStatus::Complete);
  EXPECT_EQ(parser.head().target, target);
  EXPECT_LE(grownShort, 30u);  // 16 bytes to kTargetMappedFrom by quarters
  EXPECT_TRUE(parser.head().plainPath);
}

// A long target's mapping goes back to the reserve when its parser is done with it, and the next
// long target is kept in it: the pages it holds are counted where they are, the reserve or the
// parser, and never twice; what the earlier target left in them never shows in the next one. A
// target routing must look into goes back with its answer, and one cut short with its parser.
TEST(RequestParser, ALongTargetsMappingIsKeptInTheReserveForTheNext) {
  const auto feedTarget = [](RequestParser& parser, std::size_t length, char fill) {
    const std::string wire = "GET /" + std::string(length - 1, fill) + " HTTP/1.1\r\nHost: a\r\n\r\n";
    ParseStep step;
    for (std::size_t i = 0; i < wire.size(); i += 5000) {
      const GuardedBytes chunk(std::string_view(wire).substr(i, 5000));  // so the target spans reads
      step = parser.feed(chunk.view());
      if (step.status != ParseStatus::NeedMore) break;
    }
    return step.status;
  };
  TargetReserve reserve;
  {
    RequestParser first(kDefaultHeadLimit, &reserve);
    ASSERT_EQ(feedTarget(first, 300000, 'x'), ParseStatus::Complete);
    EXPECT_EQ(first.heldBytes(), 300000u / 4096 * 4096 + 4096);
    first.reset();  // answered: the mapping is kept
  }
  EXPECT_EQ(reserve.heldBytes(), 300000u / 4096 * 4096 + 4096) << "the pages written stay counted";
  {
    RequestParser second(kDefaultHeadLimit, &reserve);
    RequestParser other(kDefaultHeadLimit, &reserve);
    ASSERT_EQ(feedTarget(second, 100000, 'y'), ParseStatus::Complete);
    EXPECT_FALSE(reserve.isHeld());
    EXPECT_EQ(second.heldBytes(), 300000u / 4096 * 4096 + 4096) << "the reserve's pages move with it";
    EXPECT_EQ(second.head().target, "/" + std::string(99999, 'y'));
    second.reset();  // the next request on the same connection keeps the mapping
    ASSERT_EQ(feedTarget(second, 8000, 'z'), ParseStatus::Complete);
    EXPECT_EQ(second.head().target, "/" + std::string(7999, 'z'));
    ASSERT_EQ(feedTarget(other, 20000, 'w'), ParseStatus::Complete);  // a fresh mapping
    EXPECT_EQ(other.heldBytes(), 20480u);
    second.reset();
    other.reset();
  }  // `other` goes first: its mapping is kept, and `second`'s is given back to the system
  EXPECT_EQ(reserve.heldBytes(), 20480u);
  {
    RequestParser larger(2 * kDefaultHeadLimit, &reserve);  // the kept mapping is too short for it
    ASSERT_EQ(feedTarget(larger, kDefaultHeadLimit + 1000, 'v'), ParseStatus::Complete);
    EXPECT_EQ(larger.head().target.size(), kDefaultHeadLimit + 1000);
    EXPECT_LT(larger.heldBytes(), kDefaultHeadLimit + 1000 + 4096);
    larger.reset();
  }
  reserve.release();
  EXPECT_EQ(reserve.heldBytes(), 0u);
  {
    RequestParser cut(kDefaultHeadLimit, &reserve);
    ASSERT_EQ(cut.feed(std::string("GET /") + std::string(9000, 'c')).status, ParseStatus::NeedMore);
  }
  EXPECT_FALSE(reserve.isHeld()) << "a request cut short left its mapping";
  {
    RequestParser routed(kDefaultHeadLimit, &reserve);
    ASSERT_EQ(feedTarget(routed, 50000, '.'), ParseStatus::Complete);  // "/...": cleaned, then redirected
    EXPECT_FALSE(routed.head().plainPath);
    routed.reset();
    EXPECT_EQ(routed.heldBytes(), 0u) << "a target routing looked into is kept past its answer";
  }
  EXPECT_FALSE(reserve.isHeld());
}

// A long target that spans reads is copied into the pages its store already holds as it is
// scanned, many blocks a step: its bytes and whether it is a plain path come out the same however
// it is cut, wherever the byte that spoils it lies against a block, a step or a read.
TEST(RequestParser, LongTargetsSpanningReadsKeepTheirBytesAndVerdict) {
  // Varied bytes, so that one copied to the wrong place shows.
  std::string clean = "/";
  for (std::size_t k = 1; clean.size() < 12000; ++k) clean += k % 9 == 0 ? '/' : static_cast<char>('a' + k % 26);
  const std::string_view spoilers[] = {"", "//", "/.", "%", "?", "#"};
  // Around a step's and a block's edges, and (with the request line's "GET " before the target)
  // across the cuts of 2048-byte reads.
  const std::size_t places[] = {1, 63, 64, 65, 2043, 2044, 4091, 6001, 11998};
  const std::size_t reads[] = {2048, 4097, 5000};
  for (const std::string_view spoiler : spoilers) {
    for (const std::size_t at : places) {
      std::string target = clean;
      target.replace(at, spoiler.size(), spoiler);
      const bool plain = target.find_first_of("%?#") == std::string::npos && target.find("//") == std::string::npos &&
                         target.find("/.") == std::string::npos;
      const std::string wire = "GET " + target + " HTTP/1.1\r\nHost: a\r\n\r\n";
      for (const std::size_t read : reads) {
        TargetReserve reserve;
        {
          // A plain long target before, whose pages the next one is copied into.
          RequestParser before(kDefaultHeadLimit, &reserve);
          const std::string earlier = "GET /" + std::string(20000, 'e') + " HTTP/1.1\r\nHost: a\r\n\r\n";
          for (std::size_t i = 0; i < earlier.size(); i += 5000) {
            const GuardedBytes chunk(std::string_view(earlier).substr(i, 5000));
            before.feed(chunk.view());
          }
          before.reset();
        }
        ASSERT_TRUE(reserve.isHeld());
        RequestParser parser(kDefaultHeadLimit, &reserve);
        ParseStep step;
        for (std::size_t i = 0; i < wire.size(); i += read) {
          const GuardedBytes chunk(std::string_view(wire).substr(i, read));
          step = parser.feed(chunk.view());
          if (step.status != ParseStatus::NeedMore) break;
        }
        ASSERT_EQ(step.status, ParseStatus::Complete);
        EXPECT_EQ(parser.head().target, target) << spoiler << " at " << at << ", reads of " << read;
        EXPECT_EQ(parser.head().plainPath, plain) << spoiler << " at " << at << ", reads of " << read;
      }
    }
  }
}

}  // namespace
}  // namespace http
