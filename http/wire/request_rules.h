// The rules that decide what follows a request head, shared by the connection and by the tests
// that model it: whether its body is skipped or left unread with a close, and which Connection
// header the answer carries.
#pragma once

#include <cstdint>

#include "http/wire/body_skipper.h"
#include "http/wire/request_parser.h"
#include "http/wire/response_writer.h"

namespace http {

enum class BodyPlan : std::uint8_t {
  None,         // no body: answer now
  Skip,         // read and discard the body, answer when it ends, and carry on
  LeaveUnread,  // answer now with a close; the body is never read
};

// A body is skipped only when the connection will carry another request and the body can be
// skipped reliably: a client waiting for "100 Continue" may or may not send it, an HTTP/1.0 body
// with a transfer coding has no trustworthy framing, a request with both framings is ambiguous,
// and a declared length at or above the cap is not worth reading.
inline BodyPlan planBody(const RequestHead& head, bool stopping) noexcept {
  if (!head.hasBody()) return BodyPlan::None;
  const bool unskippable = (head.expectContinue && !head.isHttp10()) ||
                           (head.isHttp10() && head.framing == BodyFraming::Chunked) || head.lengthWithChunked ||
                           (head.framing == BodyFraming::Length && head.contentLength >= kMaxDiscardedBody);
  return head.wantsClose() || stopping || unskippable ? BodyPlan::LeaveUnread : BodyPlan::Skip;
}

// HTTP/1.1 says "close" when the server closes; HTTP/1.0 says "keep-alive" when it stays open,
// and nothing when it closes as HTTP/1.0 does by default.
inline ConnHeader connectionHeader(const RequestHead& head, bool closing) noexcept {
  if (closing) return head.isHttp10() && !head.connectionKeepAlive ? ConnHeader::None : ConnHeader::Close;
  return head.isHttp10() ? ConnHeader::KeepAlive : ConnHeader::None;
}

}  // namespace http
