// The sixteen-byte scans against the byte table: the same verdict for every byte in every lane,
// and runs that end exactly at an unreadable page are scanned without touching it.
#include "http/wire/char_class.h"

#include <string>

#include <gtest/gtest.h>

#include "guarded_bytes.h"

namespace http {
namespace {

struct Scan {
  const char* name;
  bool (*inRun)(unsigned char c);
  Block (*stops)(Block v);
};

const Scan kScans[] = {
    {"token", [](unsigned char c) { return isClass(c, kToken); }, tokenStops},
    {"target", [](unsigned char c) { return isClass(c, kTarget); }, targetStops},
    {"field_value", [](unsigned char c) { return isClass(c, kFieldValue); }, fieldValueStops},
    {"reg_name", [](unsigned char c) { return isClass(c, kRegName); }, regNameStops},
    {"path_escape", [](unsigned char c) { return isClass(c, kPathSafe); }, pathEscapeStops},
    {"html", [](unsigned char c) { return c != '&' && c != '<' && c != '>' && c != '"' && c != '\''; }, htmlStops},
};

#if defined(__SSE2__)
TEST(BlockScan, MarksExactlyTheBytesOutsideTheRunInEveryLane) {
  for (const Scan& scan : kScans) {
    for (int c = 0; c < 256; ++c) {
      for (int lane = 0; lane < 16; ++lane) {
        alignas(16) char block[16];
        std::fill(std::begin(block), std::end(block), 'a');
        block[lane] = static_cast<char>(c);
        const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(block));
        const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(scan.stops(v)));
        const unsigned want = scan.inRun(static_cast<unsigned char>(c)) ? 0u : 1u << lane;
        ASSERT_EQ(mask, want) << scan.name << " byte " << c << " lane " << lane;
      }
    }
  }
}
#endif

// Every length from empty to a few blocks, the run ending at the page end or stopped at each byte.
TEST(BlockScan, FindsTheStopOrTheEndWithoutReadingPastIt) {
  for (const Scan& scan : kScans) {
    for (std::size_t length = 0; length <= 50; ++length) {
      const std::string run(length, 'a');
      const GuardedBytes whole(run);
      for (const std::size_t oneByOne : {0, 8}) {
        for (std::size_t from = 0; from <= length; ++from) {
          EXPECT_EQ(skipRun(whole.view().data(), from, length, scan.inRun, scan.stops, oneByOne), length) << scan.name;
        }
      }
      for (std::size_t stop = 0; stop < length; ++stop) {
        std::string stopped = run;
        stopped[stop] = '\x7f';  // outside every run above but html's
        if (std::string_view(scan.name) == "html") stopped[stop] = '<';
        const GuardedBytes bytes(stopped);
        for (const std::size_t oneByOne : {0, 8}) {
          EXPECT_EQ(skipRun(bytes.view().data(), 0, length, scan.inRun, scan.stops, oneByOne), stop)
              << scan.name << " length " << length;
        }
      }
    }
  }
}

}  // namespace
}  // namespace http
