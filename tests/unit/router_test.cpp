// Path cleaning and routing: what is served, what is redirected where, and what is refused.
#include "http/wire/router.h"

#include <string>

#include <gtest/gtest.h>

namespace http {
namespace {

// Drives path cleaning and routing from two tables, plus one test that sets up several routers by
// hand. The cleaning table checks cleanPath and isCleanPath against each other, and the routing
// table sends each target through a new Router with a single "/" handler. Handlers are compared by
// address and are not called, so these tests cover the decision and not the response.
struct CleanCase {
  std::string_view path;
  std::string_view clean;
};

// Dot segments are resolved without climbing above the root, so /../../a gives /a. A trailing
// slash survives only if the input ends in one: /a/b/../ gives /a/, but /a/b/.. gives /a. Names
// that merely begin with dots, such as ... and ..b, are ordinary segments.
const CleanCase kCleanCases[] = {
    {"", "/"},          {"/", "/"},           {"a/b", "/a/b"}, {"//", "/"},        {"/a//b", "/a/b"},
    {"/a/./b", "/a/b"}, {"/a/../b", "/b"},    {"/..", "/"},    {"/../../a", "/a"}, {"/a/b/", "/a/b/"},
    {"/a/b/..", "/a"},  {"/a/b/../", "/a/"},  {"/a/.", "/a"},  {"/./", "/"},       {"/a//b/./c/../d", "/a/b/d"},
    {"/...", "/..."},   {"/a/..b", "/a/..b"},
};

TEST(CleanPath, Table) {
  for (const CleanCase& c : kCleanCases) {
    const std::string cleaned = cleanPath(c.path);
    EXPECT_EQ(cleaned, c.clean) << c.path;
    // Cleaning must be stable: its result has to pass the check, or a client following a redirect
    // would be redirected again.
    EXPECT_TRUE(isCleanPath(cleaned)) << cleaned;
    // isCleanPath has to say yes exactly when cleaning changes nothing: yes for /a/b/, no for the
    // empty path, which becomes /.
    EXPECT_EQ(isCleanPath(c.path), c.path == c.clean) << c.path;
  }
}

void served(Response& r, const Request&) noexcept { r.status = 200; }
void other(Response& r, const Request&) noexcept { r.status = 201; }

struct RouteCase {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  Method method;
  std::string_view target;
  RouteKind kind;
  // Compared only for Redirect rows; the others keep the default.
  std::string_view location = "";
};

// The path is decoded first, then cleaned, then encoded again for the Location. So /a%2F..%2Fb is
// read as /a/../b and redirects to /b, while /a%2Fb decodes to a clean path and is handled. The
// backslash leaves as %5C because browsers may read a backslash as a slash, which would turn the
// rest into a host name. The query is not touched, and CONNECT skips the cleaning.
const RouteCase kRouteCases[] = {
    {"root", Method::Get, "/", RouteKind::Handle},
    {"deep_path_with_query", Method::Other, "/any/depth?x=1", RouteKind::Handle},
    {"trailing_slash_is_clean", Method::Get, "/a/b/", RouteKind::Handle},
    {"redirect_keeps_query", Method::Get, "/a//b/./c/../d?q=1", RouteKind::Redirect, "/a/b/d?q=1"},
    {"redirect_to_root", Method::Get, "/..", RouteKind::Redirect, "/"},
    {"decoded_before_cleaning", Method::Get, "/a%2F..%2Fb", RouteKind::Redirect, "/b"},
    {"encoded_slash_in_clean_path", Method::Get, "/a%2Fb", RouteKind::Handle},
    {"backslash_cannot_become_another_host", Method::Get, "//\\other.example", RouteKind::Redirect,
     "/%5Cother.example"},
    {"encodes_what_a_path_cannot_hold", Method::Get, "//a\"<b>%20", RouteKind::Redirect, "/a%22%3Cb%3E%20"},
    {"query_is_carried_over_as_sent", Method::Get, "//x?<script>&a=%2F", RouteKind::Redirect, "/x?<script>&a=%2F"},
    {"absolute_form_keeps_origin", Method::Get, "http://h:8080/a//b", RouteKind::Redirect, "http://h:8080/a/b"},
    {"absolute_form_empty_path", Method::Get, "http://h", RouteKind::Redirect, "http://h/"},
    {"absolute_form_clean", Method::Get, "http://h/x", RouteKind::Handle},
    {"connect_authority_not_found", Method::Connect, "h:443", RouteKind::NotFound},
    {"connect_path_is_not_cleaned", Method::Connect, "/a//b", RouteKind::Handle},
    {"options_star", Method::Options, "*", RouteKind::ServerOptions},
    {"star_for_other_methods", Method::Get, "*", RouteKind::BadTarget},
    {"relative_target", Method::Get, "a/b", RouteKind::BadTarget},
    {"bad_escape", Method::Get, "/a%zz", RouteKind::BadTarget},
    {"truncated_escape", Method::Get, "/a%2", RouteKind::BadTarget},
    {"fragment", Method::Get, "/a#b", RouteKind::BadTarget},
    {"bad_authority", Method::Get, "http://h\"/", RouteKind::BadTarget},
    {"authority_port_not_digits", Method::Get, "http://h:8x/a", RouteKind::BadTarget},
    {"authority_with_userinfo", Method::Get, "http://u@h/a", RouteKind::BadTarget},
    {"authority_ends_at_fragment", Method::Get, "http://h#f", RouteKind::BadTarget},
    {"absolute_form_ipv6", Method::Get, "http://[::1]:80//a", RouteKind::Redirect, "http://[::1]:80/a"},
};

class RouteTarget : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RouteTarget, DecidesTheAnswer) {
  const RouteCase& c = GetParam();
  Router router;
  // "/" matches any path, so a NotFound in the table comes from the form of the target and not
  // from a lack of patterns.
  router.handle("/", served);
  RequestHead head;
  head.method = c.method;
  head.target = c.target;
  std::string location;
  RedirectSpace scratch;
  const Route route = router.route(head, location, scratch);
  EXPECT_EQ(route.kind, c.kind);
  if (c.kind == RouteKind::Redirect) {
    EXPECT_EQ(location, c.location);
  }
  if (c.kind == RouteKind::Handle) {
    EXPECT_EQ(route.handler, &served);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RouteTarget, ::testing::ValuesIn(kRouteCases),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// Whether the parser vouched for the path (plainPath, served by the router's shortcuts) or not,
// the same handler answers it.
TEST(Router, LongestPatternWinsAndExactPatternsMatchOnePath) {
  // A pattern ending in a slash covers everything below it, one without matches that path alone.
  // So /apix is not under /api/, and /exact/ is not /exact; both fall back to "/".
  Router router;
  router.handle("/", served);
  router.handle("/api/", other);
  router.handle("/exact", other);
  Router rootOnly;
  rootOnly.handle("/", served);
  Router noRoot;
  noRoot.handle("/exact", other);
  Router empty;
  // Location, scratch and head are shared by all the lookups; every target here is already clean,
  // so no redirect is expected to fill them.
  std::string location;
  RedirectSpace scratch;
  RequestHead head;
  for (const bool plain : {false, true}) {
    // Setting this to true is a promise about the target, so targets added to this loop must be
    // clean paths without escapes.
    head.plainPath = plain;
    const auto handlerFor = [&](const Router& r, std::string_view target) {
      head.target = target;
      return r.route(head, location, scratch).handler;
    };
    EXPECT_EQ(handlerFor(router, "/"), &served) << plain;
    EXPECT_EQ(handlerFor(router, "/api/x"), &other) << plain;
    EXPECT_EQ(handlerFor(router, "/apix"), &served) << plain;
    EXPECT_EQ(handlerFor(router, "/exact"), &other) << plain;
    EXPECT_EQ(handlerFor(router, "/exact/"), &served) << plain;
    EXPECT_EQ(handlerFor(rootOnly, "/"), &served) << plain;
    EXPECT_EQ(handlerFor(rootOnly, "/exact"), &served) << plain;
    // With no matching pattern the route carries a null handler; the last two checks look at the
    // kind for the same situation.
    EXPECT_EQ(handlerFor(noRoot, "/"), nullptr) << plain;
    EXPECT_EQ(handlerFor(noRoot, "/exact"), &other) << plain;
    head.target = "/x";
    EXPECT_EQ(empty.route(head, location, scratch).kind, RouteKind::NotFound) << plain;
    EXPECT_EQ(noRoot.route(head, location, scratch).kind, RouteKind::NotFound) << plain;
  }
}

}  // namespace
}  // namespace http
