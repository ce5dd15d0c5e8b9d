#include "internal/base/scope_exit.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vetra::base {
namespace {

// Leaves its scope by falling off the end, by an early return or by an
// exception, as asked; the guard counts its runs.
int leave(int how, int& runs) {
  ScopeExit count([&] { ++runs; });
  if (how == 1) return 1;
  if (how == 2) throw std::runtime_error("out");
  EXPECT_EQ(runs, 0);  // not before the end
  return 0;
}

TEST(ScopeExit, RunsOnceOnEveryWayOut) {
  for (int how = 0; how < 3; ++how) {
    SCOPED_TRACE(how);
    int runs = 0;
    try {
      leave(how, runs);
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(runs, 1);
  }
}

}  // namespace
}  // namespace vetra::base
