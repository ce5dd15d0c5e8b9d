/*
 * Checks the real route table, first for its shape and then by looking up sample requests through
 * FindRoute. No handler is called, so neither a store nor a server is needed.
 */
#include "cmd/vetra-sandbox/router.h"

#include <gtest/gtest.h>

#include <map>

namespace vetra::sandbox {
namespace {

TEST(RouteTableTest, HasTheServicesRoutesWithTheirMethods) {
  auto routes = ServiceRoutes();
  ASSERT_EQ(routes.size(), 37u);
  std::map<std::string, int> byMethod;
  for (const Route& r : routes) {
    ++byMethod[std::string(r.method)];
    // Segments counts the empty pieces around the outer slashes, so a template without them would
    // never match a path written with them.
    EXPECT_TRUE(r.path.starts_with("/") && r.path.ends_with("/")) << r.path;
    EXPECT_NE(r.handler, nullptr) << r.path;
  }
  // The four counts add up to the 37 above; a new route has to change both numbers.
  EXPECT_EQ(byMethod, (std::map<std::string, int>{{"POST", 17}, {"GET", 12}, {"PATCH", 5}, {"DELETE", 3}}));
}

TEST(FindRouteTest, MatchesMethodAndPathAndUnescapesCaptures) {
  struct Case {
    std::string method, path;
    Match::Outcome outcome;
    std::string route;  // the template found
    std::vector<std::string> args;
    std::vector<std::string> allowed;
  };
  using O = Match::Outcome;
  // The delete paths show how literals and captures compete. POST "/users/delete/" matches the
  // literal route, while PATCH has no such literal and takes "delete" as the vendor_data value.
  // GET "/sessions/delete/" fits only a POST route, hence the wrong method. The escape "%zz"
  // cannot be decoded, so that path counts as not found.
  std::vector<Case> cases = {
      {"GET", "/workflows/", O::kFound, "/workflows/", {}, {}},
      {"GET", "/workflows/w1/", O::kFound, "/workflows/{workflow_id}/", {"w1"}, {}},
      {"HEAD", "/workflows/w1/", O::kFound, "/workflows/{workflow_id}/", {"w1"}, {}},
      {"GET", "/session/s1/decision/", O::kFound, "/session/{session_id}/decision/", {"s1"}, {}},
      {"GET", "/users/a%2Fb/", O::kFound, "/users/{vendor_data}/", {"a/b"}, {}},
      {"GET", "/users/a%20b/", O::kFound, "/users/{vendor_data}/", {"a b"}, {}},
      {"POST", "/users/delete/", O::kFound, "/users/delete/", {}, {}},
      {"PATCH", "/users/delete/", O::kFound, "/users/{vendor_data}/", {"delete"}, {}},
      {"POST", "/session/import-shared/", O::kFound, "/session/import-shared/", {}, {}},
      {"PUT", "/workflows/w1/", O::kWrongMethod, "", {}, {"GET", "PATCH", "DELETE"}},
      {"GET", "/sessions/delete/", O::kWrongMethod, "", {}, {"POST"}},
      {"GET", "/workflows/w1", O::kNotFound, "", {}, {}},
      {"GET", "/workflows//", O::kNotFound, "", {}, {}},
      {"GET", "/workflows/a/b/", O::kNotFound, "", {}, {}},
      {"GET", "/users/%zz/", O::kNotFound, "", {}, {}},
      {"GET", "/nothing/", O::kNotFound, "", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Match m = FindRoute(ServiceRoutes(), c.method, c.path);
    EXPECT_EQ(m.outcome, c.outcome);
    // The route is null unless the outcome is kFound, so the expected template is then "".
    EXPECT_EQ(m.route ? std::string(m.route->path) : "", c.route);
    EXPECT_EQ(m.args, c.args);
    EXPECT_EQ(m.allowed, c.allowed);
  }
}

}  // namespace
}  // namespace vetra::sandbox
