// Request target -> route: splits the target, cleans the path, and picks the handler by the
// longest matching pattern. Paths that are not clean are answered with a redirect instead.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/wire/request_parser.h"

namespace http {

// What a handler may set on the answer.
struct Response {
  std::uint16_t status = 200;
};
using Request = RequestHead;
using Handler = void (*)(Response&, const Request&) noexcept;

enum class RouteKind : std::uint8_t { Handle, Redirect, NotFound, BadTarget, ServerOptions };

// A redirect's Location in three parts: the origin as sent ("http://host" in absolute-form, else
// empty), the cleaned path, still to be escaped, and the query as sent with its "?" (or empty).
// The parts point into the request's target and the caller's RedirectSpace.
struct RedirectTarget {
  std::string_view origin;
  std::string_view path;
  std::string_view query;
};

// Working space for routing a target that is not plain, kept by the caller between calls so that
// routing does not allocate: the percent-decoded path and the cleaned one.
struct RedirectSpace {
  std::string decoded;
  std::string cleaned;
  std::size_t capacity() const noexcept { return decoded.capacity() + cleaned.capacity(); }
  void release() noexcept {
    std::string().swap(decoded);
    std::string().swap(cleaned);
  }
};

struct Route {
  RouteKind kind = RouteKind::NotFound;
  Handler handler = nullptr;  // when kind is Handle
  RedirectTarget redirect;    // when kind is Redirect
};

class Router {
 public:
  // A pattern ending in "/" matches every path under it; any other pattern matches one path.
  void handle(std::string_view pattern, Handler handler);
  // Decides what answers a request. A Redirect's parts point into the head's target and `space`,
  // valid until either changes; nothing is built: the answer's writer sizes and writes it.
  Route route(const RequestHead& head, RedirectSpace& space) const;
  // The same, with a Redirect's Location written out into `location`.
  Route route(const RequestHead& head, std::string& location, RedirectSpace& space) const;
  // The handler of a path the parser found plain (clean as it stands, so never redirected), or
  // null when no pattern matches it. The root, the path of most requests, is known at once, and
  // so is any path when "/" is the only pattern.
  Handler plainHandler(std::string_view path) const noexcept {
    if (path.size() == 1) return root_;
    return anyPath_ != nullptr ? anyPath_ : match(path);
  }

 private:
  struct Entry {
    std::string pattern;
    Handler handler;
    bool subtree;  // the pattern ends in "/"
  };
  Route routeTarget(const RequestHead& head, RedirectSpace& space) const;
  Handler match(std::string_view path) const noexcept;
  std::vector<Entry> entries_;
  // Kept up to date by handle(): what match("/") gives, and the handler of every path when "/" is
  // the only pattern (else null).
  Handler root_ = nullptr;
  Handler anyPath_ = nullptr;
};

// The lexical cleaning of a path: one slash for many, "." dropped, ".." removing the segment
// before it (never climbing above the root), a leading slash added, a trailing slash kept.
std::string cleanPath(std::string_view path);
// The same into `out`, whose storage is reused.
void cleanPathInto(std::string_view path, std::string& out);
bool isCleanPath(std::string_view path) noexcept;
// Percent-decodes a path; false when an escape is malformed.
bool decodePath(std::string_view raw, std::string& out);
// Appends a path with every byte a URI path may not hold percent-encoded.
void appendEscapedPath(std::string& out, std::string_view path);
// The size of a path so escaped, and the number of its bytes that HTML escaping replaces once
// escaped ("&" and "'": the other such bytes are escaped as %XX).
std::size_t escapedPathSize(std::string_view path) noexcept;
std::size_t htmlMarkupInEscapedPath(std::string_view path) noexcept;
// Writes the escaped path at `to`, which has room for escapedPathSize(path) bytes.
void fillEscapedPath(char* to, std::string_view path) noexcept;
// A redirect's Location value written out.
void appendLocation(std::string& out, const RedirectTarget& target);

}  // namespace http
