// Target splitting, path cleaning and pattern matching.
#include "http/wire/router.h"

#include <cstring>

#include "http/wire/char_class.h"

namespace http {
namespace {

// Parts of a request target: absolute-form keeps its "scheme://authority" for the redirect.
struct TargetParts {
  std::string_view origin;  // "http://host" in absolute-form, else empty
  std::string_view path;
  std::string_view query;
  bool hasQuery = false;
};

// An authority-form CONNECT target is matched by its (empty) path, so only its bytes are looked at.
bool hasAuthorityBytes(std::string_view text) noexcept {
  for (const char c : text) {
    if (!isClass(static_cast<unsigned char>(c), kHost) && c != '@') return false;
  }
  return true;
}

// Splits origin-form ("/p?q") and absolute-form ("http://h/p?q") targets; false for anything else.
bool splitTarget(std::string_view target, TargetParts& parts) noexcept {
  if (target.front() != '/') {
    std::string_view scheme;
    std::string_view authority;
    if (!splitAbsoluteTarget(target, scheme, authority) || !isAuthority(authority)) return false;
    const auto originEnd = static_cast<std::size_t>(authority.data() + authority.size() - target.data());
    parts.origin = target.substr(0, originEnd);
    target.remove_prefix(originEnd);
  }
  const std::size_t question = target.find('?');
  parts.path = target.substr(0, question);
  if (question != std::string_view::npos) {
    parts.query = target.substr(question + 1);
    parts.hasQuery = true;
  }
  return parts.path.find('#') == std::string_view::npos && parts.query.find('#') == std::string_view::npos;
}

}  // namespace

void Router::handle(std::string_view pattern, Handler handler) {
  entries_.push_back({std::string(pattern), handler, !pattern.empty() && pattern.back() == '/'});
  root_ = match("/");
  anyPath_ = entries_.size() == 1 && entries_.front().pattern == "/" ? root_ : nullptr;
}

Handler Router::match(std::string_view path) const noexcept {
  // Patterns are a few bytes long: comparing them byte by byte costs less than a call.
  const auto startsWith = [path](std::string_view pattern) {
    if (path.size() < pattern.size()) return false;
    for (std::size_t k = 0; k < pattern.size(); ++k) {
      if (path[k] != pattern[k]) return false;
    }
    return true;
  };
  Handler best = nullptr;
  std::size_t bestLength = 0;
  for (const Entry& e : entries_) {
    const bool hit = startsWith(e.pattern) && (e.subtree || path.size() == e.pattern.size());
    if (hit && (best == nullptr || e.pattern.size() > bestLength)) {
      best = e.handler;
      bestLength = e.pattern.size();
    }
  }
  return best;
}

Route Router::route(const RequestHead& head, RedirectSpace& space) const {
  if (head.plainPath) {
    // The parser found the target to be a path that is clean as it stands: nothing to split,
    // decode or clean.
    const Handler h = plainHandler(head.target);
    return h ? Route{RouteKind::Handle, h, {}} : Route{RouteKind::NotFound, nullptr, {}};
  }
  return routeTarget(head, space);
}

Route Router::route(const RequestHead& head, std::string& location, RedirectSpace& space) const {
  const Route r = route(head, space);
  location.clear();
  if (r.kind == RouteKind::Redirect) appendLocation(location, r.redirect);
  return r;
}

// Any target the parser could not vouch for: split, decode and clean it.
Route Router::routeTarget(const RequestHead& head, RedirectSpace& space) const {
  const auto handled = [this](std::string_view path) {
    const Handler h = match(path);
    return h ? Route{RouteKind::Handle, h, {}} : Route{RouteKind::NotFound, nullptr, {}};
  };
  if (head.target == "*") {
    return {head.method == Method::Options ? RouteKind::ServerOptions : RouteKind::BadTarget, nullptr, {}};
  }
  if (head.method == Method::Connect && head.target.front() != '/') {
    // Authority-form: its path is empty, which no pattern matches.
    if (!hasAuthorityBytes(head.target)) return {RouteKind::BadTarget, nullptr, {}};
    return handled("");
  }
  TargetParts parts;
  if (!splitTarget(head.target, parts)) return {RouteKind::BadTarget, nullptr, {}};
  std::string_view path = parts.path;
  if (path.find('%') != std::string_view::npos) {
    if (!decodePath(path, space.decoded)) return {RouteKind::BadTarget, nullptr, {}};
    path = space.decoded;
  }
  if (head.method != Method::Connect && !isCleanPath(path)) {
    cleanPathInto(path, space.cleaned);
    // The query is carried over as sent; the redirect body escapes it for HTML.
    const std::string_view query =
        parts.hasQuery ? std::string_view(parts.query.data() - 1, parts.query.size() + 1) : std::string_view();
    return {RouteKind::Redirect, nullptr, {parts.origin, space.cleaned, query}};
  }
  return handled(path);
}

bool isCleanPath(std::string_view path) noexcept {
  if (path.empty() || path.front() != '/') return false;
  // Look at each segment: empty ones (from "//") and "." or ".." are what cleaning removes.
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    const bool last = end == path.size();
    if (segment == "." || segment == "..") return false;
    if (segment.empty() && !last) return false;
    start = end + 1;
  }
  return true;
}

std::string cleanPath(std::string_view path) {
  std::string out;
  cleanPathInto(path, out);
  return out;
}

void cleanPathInto(std::string_view path, std::string& out) {
  out.assign(1, '/');
  out.reserve(path.size() + 1);
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(i, end - i);
    if (segment == "..") {
      if (out.size() > 1) {
        out.pop_back();  // the slash after the last segment
        out.resize(out.rfind('/') + 1);
      }
    } else if (segment != ".") {
      out.append(segment);
      out.push_back('/');
    }
    i = end;
  }
  const bool trailingSlash = !path.empty() && path.back() == '/';
  if (out.size() > 1 && !trailingSlash) out.pop_back();
}

// Copies the text between escapes in one call each, so the cost is per escape, not per byte.
bool decodePath(std::string_view raw, std::string& out) {
  out.clear();
  out.reserve(raw.size());
  std::size_t i = 0;
  for (;;) {
    const std::size_t percent = raw.find('%', i);
    out.append(raw.substr(i, percent - i));
    if (percent == std::string_view::npos) return true;
    if (percent + 2 >= raw.size()) return false;
    const char hi = raw[percent + 1];
    const char lo = raw[percent + 2];
    if (!isClass(static_cast<unsigned char>(hi), kHex) || !isClass(static_cast<unsigned char>(lo), kHex)) return false;
    out.push_back(static_cast<char>(hexValue(hi) * 16 + hexValue(lo)));
    i = percent + 3;
  }
}

std::size_t escapedPathSize(std::string_view path) noexcept {
  std::size_t tail = 0;
  std::size_t escapes = countBlocks(path.data(), path.size(), &tail, pathEscapeStops);
  for (std::size_t i = tail; i < path.size(); ++i)
    escapes += isClass(static_cast<unsigned char>(path[i]), kPathSafe) ? 0 : 1;
  return path.size() + 2 * escapes;
}

std::size_t htmlMarkupInEscapedPath(std::string_view path) noexcept {
  std::size_t n = 0;
  for (const char c : path) n += (c == '&') | (c == '\'');
  return n;
}

// Runs of bytes a path may hold are found sixteen at a time and copied in one call each, and
// every other byte becomes %XX in place.
void fillEscapedPath(char* to, std::string_view path) noexcept {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  static constexpr std::size_t kShortRun = 8;  // bytes looked at one by one before blocks
  const char* data = path.data();
  const std::size_t n = path.size();
  std::size_t i = 0;
  while (i < n) {
    const std::size_t end = skipClass(data, i, n, kPathSafe, pathEscapeStops, kShortRun);
    if (end > i) std::memcpy(to, data + i, end - i);
    to += end - i;
    if (end == n) return;
    const auto c = static_cast<unsigned char>(data[end]);
    to[0] = '%';
    to[1] = kDigits[c >> 4];
    to[2] = kDigits[c & 15];
    to += 3;
    i = end + 1;
  }
}

void appendEscapedPath(std::string& out, std::string_view path) {
  const std::size_t start = out.size();
  out.resize(start + escapedPathSize(path));
  fillEscapedPath(out.data() + start, path);
}

void appendLocation(std::string& out, const RedirectTarget& target) {
  out.append(target.origin);
  appendEscapedPath(out, target.path);
  out.append(target.query);
}

}  // namespace http
