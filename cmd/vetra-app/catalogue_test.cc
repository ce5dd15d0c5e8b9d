// The catalogue walked beside the route table: the two must never drift.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "cmd/vetra-app/help.h"
#include "cmd/vetra-app/routes.h"

namespace vetra::app {
namespace {

// Compares the help catalogue with the cloud route table entry by entry, so a method added,
// renamed or moved in just one of them fails a test. A route spreads its parameters over five
// lists; routeParams merges these into one set, so names are compared without regard to order,
// repeats or the list they came from.
std::set<std::string> routeParams(const route& r) {
  std::set<std::string> names;
  for (const auto* list : {&r.pathParams, &r.rawPathParams, &r.queryParams, &r.bodyParams, &r.headerParams}) {
    names.insert(list->begin(), list->end());
  }
  return names;
}

TEST(CatalogueTest, CloudEntriesFollowTheRouteTable) {
  std::vector<methodDoc> local, cloud;
  splitPlanes(helpMethods(), local, cloud);
  auto routes = cloudRoutes();
  // Fatal, since the loop below indexes cloud by route position.
  ASSERT_EQ(cloud.size(), routes.size());
  for (size_t i = 0; i < routes.size(); ++i) {
    SCOPED_TRACE(routes[i].name);
    EXPECT_EQ(cloud[i].Method, routes[i].name);
    std::set<std::string> documented;
    for (const auto& [name, desc] : cloud[i].Params) documented.insert(name);
    EXPECT_EQ(documented, routeParams(routes[i].r));
  }
}

TEST(CatalogueTest, CatalogueIsInRegistrationOrder) {
  const auto& methods = helpMethods();
  auto routes = cloudRoutes();
  // The three extra entries enclose the routes, two before and one after, so route i sits at i +
  // 2.
  ASSERT_EQ(methods.size(), routes.size() + 3);
  EXPECT_EQ(methods.front().Method, "vetra.signup");
  EXPECT_EQ(methods[1].Method, "vetra.account");
  EXPECT_EQ(methods.back().Method, "vetra.help");
  for (size_t i = 0; i < routes.size(); ++i) EXPECT_EQ(methods[i + 2].Method, routes[i].name);
  for (const methodDoc& m : {methods[0], methods[1], methods.back()}) {
    SCOPED_TRACE(m.Method);
    EXPECT_TRUE(m.Params.empty());
  }
}

}  // namespace
}  // namespace vetra::app
