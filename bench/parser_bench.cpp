// Microbenchmark of what a request costs before its handler runs: the head parser and the router,
// over realistic requests pipelined in one buffer, as a busy keep-alive connection delivers them.
//   parser_bench [Google Benchmark flags]      times each request shape
//   parser_bench --count N SHAPE               parses N requests of one shape and nothing else, for
//                                              callgrind: bench/parser_bench.sh turns it into
//                                              instructions per request
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "http/wire/request_parser.h"
#include "http/wire/router.h"

namespace {

struct Shape {
  const char* name;
  std::string_view wire;
};

const Shape kShapes[] = {
    // The smallest usual request: 40 bytes.
    {"minimal_40", "GET /health HTTP/1.1\r\nHost: 10.0.0.1\r\n\r\n"},
    // A load balancer's or orchestrator's health check: 200 bytes with the usual headers.
    {"health_check_200",
     "GET /healthz HTTP/1.1\r\n"
     "Host: 10.42.7.19:8080\r\n"
     "User-Agent: kube-probe/1.29\r\n"
     "Accept: */*\r\n"
     "Accept-Encoding: gzip, deflate\r\n"
     "Connection: keep-alive\r\n"
     "X-Request-Id: 6f1c2a9e-3b4d-4e8f-9a7b-2c5d8e1f\r\n"
     "\r\n"},
    // What a desktop browser sends for a page: about 600 bytes, long values, a query string.
    {"browser_600",
     "GET /articles/2024/spring-release?ref=home&utm_source=news HTTP/1.1\r\n"
     "Host: www.example.org\r\n"
     "Connection: keep-alive\r\n"
     "Upgrade-Insecure-Requests: 1\r\n"
     "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/124.0.0.0 Safari/537.36\r\n"
     "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8\r\n"
     "Sec-Fetch-Site: same-origin\r\n"
     "Sec-Fetch-Mode: navigate\r\n"
     "Sec-Fetch-Dest: document\r\n"
     "Referer: https://www.example.org/\r\n"
     "Accept-Encoding: gzip, deflate, br, zstd\r\n"
     "Accept-Language: en-GB,en;q=0.9,de;q=0.8\r\n"
     "Cookie: session=4f9a1c7e2b8d4e6f; theme=dark; consent=1\r\n"
     "\r\n"},
};

void answer(http::Response& r, const http::Request&) noexcept { r.status = 200; }

// The requests of one shape back to back, more than a read would bring at once.
struct Pipeline {
  explicit Pipeline(std::string_view wire) {
    for (int k = 0; k < 64; ++k) bytes.append(wire);
    router.handle("/", answer);
  }
  std::string bytes;
  http::Router router;
  http::RequestParser parser;
  std::string location;
  http::RedirectSpace scratch;
  std::size_t offset = 0;
};

// One request as a connection handles it: parse from where the last one ended, route, and make
// the parser ready for the next. Kept out of line so that callgrind can count it alone.
[[gnu::noinline]] int serveOne(Pipeline& p) {
  const http::ParseStep step = p.parser.feed(std::string_view(p.bytes).substr(p.offset));
  if (step.status != http::ParseStatus::Complete) std::abort();
  const http::Route route = p.router.route(p.parser.head(), p.location, p.scratch);
  p.parser.reset();
  p.offset += step.consumed;
  if (p.offset == p.bytes.size()) p.offset = 0;
  return static_cast<int>(route.kind);
}

void parseAndRoute(benchmark::State& state, std::string_view wire) {
  Pipeline p(wire);
  for (auto _ : state) benchmark::DoNotOptimize(serveOne(p));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--count") == 0) {
    const long count = std::strtol(argv[2], nullptr, 10);
    for (const Shape& shape : kShapes) {
      if (std::string_view(argv[3]) != shape.name) continue;
      Pipeline p(shape.wire);
      int sum = 0;
      for (long k = 0; k < count; ++k) sum += serveOne(p);
      return sum == 0 ? 0 : 1;  // every request must reach the handler
    }
    return 2;
  }
  for (const Shape& shape : kShapes) benchmark::RegisterBenchmark(shape.name, parseAndRoute, shape.wire);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
