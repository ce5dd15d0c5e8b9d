/*
 * Checks the test helpers by their effects: a real HTTP client talks to the recording server over
 * loopback, and the environment and directory helpers are examined both inside their scope and
 * after it.
 */
#include "internal/testsupport/recording_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "internal/testsupport/env.h"
#include "internal/testsupport/tempdir.h"

namespace vetra::testsupport {
namespace {

TEST(RecordingServer, RecordsRawTargetHeadersAndBody) {
  RecordingServer srv(Always({201, {{"X-Answer", "yes"}}, "plain"}));
  httplib::Client cli("127.0.0.1", srv.port());
  // The escapes and the "/./" would be lost if either side decoded or normalized the target.
  auto res = cli.Post("/v3/a%2Fb/./c?x=1&y=%20", {{"X-Api-Key", "k"}}, "{\"a\":1}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "plain");
  EXPECT_EQ(res->get_header_value("X-Answer"), "yes");
  // The script names no type, so the default that httplib adds must have been taken out again.
  EXPECT_FALSE(res->has_header("Content-Type"));

  auto reqs = srv.waitForRequests(1);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v3/a%2Fb/./c?x=1&y=%20");
  EXPECT_EQ(reqs[0].path, "/v3/a%2Fb/./c");
  EXPECT_EQ(reqs[0].query, "x=1&y=%20");
  EXPECT_EQ(reqs[0].header("x-api-key"), "k");
  EXPECT_EQ(reqs[0].body, "{\"a\":1}");
  EXPECT_EQ(reqs[0].version, "HTTP/1.1");
  EXPECT_GT(reqs[0].remotePort, 0);
}

TEST(RecordingServer, StopEndsADelayedAnswer) {
  auto srv = std::make_unique<RecordingServer>(Always({200, {}, "late", std::chrono::hours(1)}));
  // The port is captured by value, as srv is reset while this thread still runs.
  std::thread client([port = srv->port()] {
    httplib::Client cli("127.0.0.1", port);
    cli.Get("/slow");
  });
  // Stopping before the request has been recorded could end the test without a delayed answer to
  // interrupt.
  srv->waitForRequests(1);
  srv.reset();  // must not wait out the hour
  client.join();
}

// A is set before and removed inside the scope, B the reverse, so both ways of restoring are
// covered.
TEST(ScopedEnv, RestoresThePreviousState) {
  ::setenv("VETRA_TS_A", "old", 1);
  ::unsetenv("VETRA_TS_B");
  {
    ScopedEnv a("VETRA_TS_A", std::nullopt);
    ScopedEnv b("VETRA_TS_B", "new");
    EXPECT_EQ(std::getenv("VETRA_TS_A"), nullptr);
    EXPECT_STREQ(std::getenv("VETRA_TS_B"), "new");
  }
  EXPECT_STREQ(std::getenv("VETRA_TS_A"), "old");
  EXPECT_EQ(std::getenv("VETRA_TS_B"), nullptr);
  ::unsetenv("VETRA_TS_A");
}

TEST(TempDir, IsRemovedWithItsFiles) {
  std::string path;
  {
    TempDir dir;
    path = dir.path();
    dir.write("a.json", "{}");
    EXPECT_EQ(::access(dir.file("a.json").c_str(), F_OK), 0);
  }
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace vetra::testsupport
