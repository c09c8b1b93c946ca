// What a complete head tells the connection and the router, the target aside: the facts that two
// reads of the same head, however it was split, must agree on.
#pragma once

#include <cstdint>

#include "http/wire/request_parser.h"

namespace http::testing {

struct HeadFacts {
  Method method = Method::Other;
  bool plainPath = false;
  std::uint8_t versionMinor = 0;
  bool connectionClose = false;
  bool connectionKeepAlive = false;
  bool expectContinue = false;
  bool lengthWithChunked = false;
  BodyFraming framing = BodyFraming::None;
  std::uint64_t contentLength = 0;
  bool operator==(const HeadFacts&) const = default;
};

inline HeadFacts factsOf(const RequestHead& h) {
  return {h.method,         h.plainPath,         h.versionMinor, h.connectionClose, h.connectionKeepAlive,
          h.expectContinue, h.lengthWithChunked, h.framing,      h.contentLength};
}

}  // namespace http::testing
