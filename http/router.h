// Request target -> route: splits the target, cleans the path, and picks the handler by the
// longest matching pattern. Paths that are not clean are answered with a redirect instead.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/request_parser.h"

namespace http {

// What a handler may set on the answer.
struct Response {
  std::uint16_t status = 200;
};
using Request = RequestHead;
using Handler = void (*)(Response&, const Request&) noexcept;

enum class RouteKind : std::uint8_t { Handle, Redirect, NotFound, BadTarget, ServerOptions };

struct Route {
  RouteKind kind = RouteKind::NotFound;
  Handler handler = nullptr;  // when kind is Handle
};

class Router {
 public:
  // A pattern ending in "/" matches every path under it; any other pattern matches one path.
  void handle(std::string_view pattern, Handler handler);
  // Decides what answers a request. For a Redirect, `location` receives the Location value;
  // `scratch` is working space the caller keeps between calls so that routing does not allocate.
  Route route(const RequestHead& head, std::string& location, std::string& scratch) const;

 private:
  struct Entry {
    std::string pattern;
    Handler handler;
    bool subtree;  // the pattern ends in "/"
  };
  Route routeTarget(const RequestHead& head, std::string& location, std::string& scratch) const;
  Handler match(std::string_view path) const noexcept;
  std::vector<Entry> entries_;
};

// The lexical cleaning of a path: one slash for many, "." dropped, ".." removing the segment
// before it (never climbing above the root), a leading slash added, a trailing slash kept.
std::string cleanPath(std::string_view path);
bool isCleanPath(std::string_view path) noexcept;
// Percent-decodes a path; false when an escape is malformed.
bool decodePath(std::string_view raw, std::string& out);
// Appends a path with every byte a URI path may not hold percent-encoded.
void appendEscapedPath(std::string& out, std::string_view path);

}  // namespace http
