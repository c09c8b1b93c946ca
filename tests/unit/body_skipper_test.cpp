// The body skipper: exact body boundaries (the next request starts right after), chunked framing
// errors, and the cap on chunked data, whole or split at every byte.
#include "http/wire/body_skipper.h"

#include <string>

#include <gtest/gtest.h>

#include "guarded_bytes.h"

namespace http {
namespace {

// Every body is followed by these bytes on the wire, so a skipper that runs past the body's end
// shows up as a consumed count larger than the body.
constexpr std::string_view kNext = "GET / HTTP/1.1\r\n";

struct BodyCase {
  // Also the suffix of the generated test's name, so it must be unique and hold only letters,
  // digits and underscores.
  const char* name;
  bool chunked;
  std::uint64_t length;  // declared length when not chunked
  std::string_view body;
  BodyStatus want;
  // Used by chunked cases only, and counts chunk data, not framing: "chunked_at_cap" is 14 bytes
  // on the wire but carries 4 of data, so it passes a limit of 4.
  std::uint64_t limit = kMaxDiscardedBody;
};

const BodyCase kBodyCases[] = {
    {"declared_length", false, 5, "hello", BodyStatus::Done},
    {"chunked", true, 0, "5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n", BodyStatus::Done},
    {"chunked_upper_hex_and_ext", true, 0, "A;name=\"v\"\r\n0123456789\r\n0\r\n\r\n", BodyStatus::Done},
    {"chunked_trailers", true, 0, "1\r\nx\r\n0\r\nX-Sum: 1\r\nY: 2\r\n\r\n", BodyStatus::Done},
    {"chunked_bare_lf", true, 0, "1\nx\n0\n\n", BodyStatus::Done},
    {"chunked_at_cap", true, 0, "4\r\nabcd\r\n0\r\n\r\n", BodyStatus::Done, 4},
    {"chunked_over_cap", true, 0, "5\r\nabcde\r\n0\r\n\r\n", BodyStatus::TooLarge, 4},
    {"size_not_hex", true, 0, "g\r\n", BodyStatus::Malformed},
    {"size_missing", true, 0, "\r\n", BodyStatus::Malformed},
    {"data_not_terminated", true, 0, "1\r\nxy\r\n", BodyStatus::Malformed},
    {"size_overflows", true, 0, "fffffffffffffffffff\r\n", BodyStatus::Malformed},
    {"control_in_trailer", true, 0, "0\r\nX: \x01\r\n\r\n", BodyStatus::Malformed},
    // Trailer lines are field lines like any header; anything else is no trailer, so the body is
    // faulty, and a request that follows a last chunk without its empty line is not swallowed.
    {"trailer_empty_value_and_bare_lf", true, 0, "0\nX:\nY: 1\n\n", BodyStatus::Done},
    {"trailer_without_colon", true, 0, "0\r\nno colon here\r\n\r\n", BodyStatus::Malformed},
    {"request_after_last_chunk", true, 0, "0\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", BodyStatus::Malformed},
    {"trailer_space_before_colon", true, 0, "0\r\nX : 1\r\n\r\n", BodyStatus::Malformed},
    {"trailer_empty_name", true, 0, "0\r\n: 1\r\n\r\n", BodyStatus::Malformed},
    {"trailer_folded", true, 0, "0\r\nX: 1\r\n 2\r\n\r\n", BodyStatus::Malformed},
    {"trailer_bare_cr", true, 0, "0\r\nX: 1\r\r\n\r\n", BodyStatus::Malformed},
};

struct Result {
  BodyStatus status = BodyStatus::NeedMore;
  std::size_t consumed = 0;
};

// Feeds `wire` to a fresh skipper as two pieces divided at `cut`, adding up what each step
// consumed. `cut` must not exceed the wire's size, or substr throws.
Result skip(const BodyCase& c, std::string_view wire, std::size_t cut) {
  BodySkipper skipper;
  if (c.chunked)
    skipper.startChunked(c.limit);
  else
    skipper.startLength(c.length);
  Result r;
  for (const std::string_view piece : {wire.substr(0, cut), wire.substr(cut)}) {
    // Each piece lives in its own buffer, gone before the next feed, so the skipper has to carry a
    // half-read size line or trailer in its own state.
    const GuardedBytes chunk(piece);
    const BodyStep step = skipper.feed(chunk.view());
    r.consumed += step.consumed;
    r.status = step.status;
    // Once the body is done or refused, the remaining piece belongs to no body; feeding it would
    // overwrite the verdict.
    if (step.status != BodyStatus::NeedMore) break;
  }
  return r;
}

class SkipBody : public ::testing::TestWithParam<BodyCase> {};

TEST_P(SkipBody, SameAnswerWholeOrSplitAndStopsAtTheBodyEnd) {
  const BodyCase& c = GetParam();
  const std::string wire = std::string(c.body) + std::string(kNext);
  // Cut 0 gives an empty first piece and then the whole wire. For "hello" the cuts run from 0 to
  // 20, and cut 5 falls exactly on the body's end.
  for (std::size_t cut = 0; cut < wire.size(); ++cut) {
    const Result r = skip(c, wire, cut);
    EXPECT_EQ(r.status, c.want) << "split at byte " << cut;
    // Only a finished body has an end to compare; how much a refused one consumed is left open.
    if (c.want == BodyStatus::Done) {
      EXPECT_EQ(r.consumed, c.body.size()) << "split at byte " << cut;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SkipBody, ::testing::ValuesIn(kBodyCases),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

TEST(BodySkipper, UnfinishedBodyNeedsMoreAndConsumesEverything) {
  BodySkipper skipper;
  skipper.startLength(10);
  EXPECT_EQ(skipper.feed("12345").status, BodyStatus::NeedMore);
  const BodyStep last = skipper.feed("67890GET");
  EXPECT_EQ(last.status, BodyStatus::Done);
  // Five bytes were still owed, so "GET" stays unconsumed for the next request.
  EXPECT_EQ(last.consumed, 5u);

  // The same skipper is started again after a finished body, with the default cap.
  skipper.startChunked();
  const BodyStep partial = skipper.feed("10\r\nabc");
  EXPECT_EQ(partial.status, BodyStatus::NeedMore);
  // The size is hexadecimal: "10" announces 16 bytes, so the 4-byte size line and 3 data bytes are
  // taken and 13 are still due.
  EXPECT_EQ(partial.consumed, 7u);
}

}  // namespace
}  // namespace http
