#include "internal/base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace vetra::base {
namespace {

// A kind and an HTTP status are found through any number of wraps; one
// given later never overrides one that a cause has, and adding them
// changes neither the text nor what Is and ErrnoOf find.
TEST(ErrorKind, FoundThroughWrapsAndNeverOverridden) {
  const Error notFound("backend: GET /x -> 404: {}", ErrorKind::kServiceStatus, 404);
  struct Case {
    const char* name;
    Error err;
    ErrorKind kind;
    int status;
    std::string text;
  } cases[] = {
      {"plain", Error("x"), ErrorKind::kNone, 0, "x"},
      {"named kinds", kDeadlineExceeded, ErrorKind::kTimeout, 0, "context deadline exceeded"},
      {"wrapped twice", Wrap(Wrap(notFound, "a"), "b"), ErrorKind::kServiceStatus, 404,
       "b: a: backend: GET /x -> 404: {}"},
      {"given to an error without", WithKind(Errno(ENOENT, "open f"), ErrorKind::kInternal), ErrorKind::kInternal, 0,
       "open f: no such file or directory"},
      {"a cause's kind stays, the status is added", WithKind(Wrap(kCanceled, "read"), ErrorKind::kConnection, 200),
       ErrorKind::kCanceled, 200, "read: context canceled"},
      {"a cause's status stays", WithKind(notFound, ErrorKind::kConnection, 500), ErrorKind::kServiceStatus, 404,
       notFound.text()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KindOf(c.err), c.kind);
    EXPECT_EQ(HttpStatusOf(c.err), c.status);
    EXPECT_EQ(c.err.text(), c.text);
  }
  EXPECT_EQ(ErrnoOf(cases[3].err), ENOENT);
  EXPECT_TRUE(Is(cases[4].err, kCanceled));
  EXPECT_TRUE(Is(cases[5].err, notFound));
}

}  // namespace
}  // namespace vetra::base
