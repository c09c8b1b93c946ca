// What the fuzz targets share: the input layout (two control bytes, then what the client sends),
// a small generator that turns the control bytes into a schedule of reads, and failure reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fuzz {

// Byte 0 seeds the schedule (where reads split, when the clock moves); byte 1 holds option bits
// each target defines for itself. The seeds under corpus/ start with two such bytes.
struct FuzzInput {
  std::uint8_t seed = 0;
  std::uint8_t options = 0;
  std::string_view wire;
};

inline bool readInput(const std::uint8_t* data, std::size_t size, FuzzInput& in) noexcept {
  if (size < 2) return false;
  in.seed = data[0];
  in.options = data[1];
  in.wire = std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2);
  return true;
}

// splitmix64: cheap, well spread, and the same seed gives the same schedule on every replay.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) noexcept : state_(seed) {}
  std::uint64_t next() noexcept {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
  }
  std::uint64_t below(std::uint64_t n) noexcept { return next() % n; }
  bool oneIn(std::uint64_t n) noexcept { return below(n) == 0; }

 private:
  std::uint64_t state_;
};

// An invariant failed: say which, then abort so that libFuzzer keeps the input as a crash.
[[noreturn]] inline void fail(const char* what, const char* file, int line, const char* detail) noexcept {
  std::fprintf(stderr, "\n*** invariant failed at %s:%d: %s\n", file, line, what);
  if (detail != nullptr && *detail != '\0') std::fprintf(stderr, "*** %s\n", detail);
  std::fflush(stderr);
  std::abort();
}

}  // namespace fuzz

#define FUZZ_CHECK(cond)                                           \
  do {                                                             \
    if (!(cond)) ::fuzz::fail(#cond, __FILE__, __LINE__, nullptr); \
  } while (false)
#define FUZZ_CHECK_SAY(cond, detail)                                        \
  do {                                                                      \
    if (!(cond)) ::fuzz::fail(#cond, __FILE__, __LINE__, (detail).c_str()); \
  } while (false)
