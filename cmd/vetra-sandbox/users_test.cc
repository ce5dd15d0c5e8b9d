/*
 * Checks how users arise from sessions and how they are listed, changed and deleted, through the
 * same API calls a client would make. The fixture's NewSession creates sessions whose vendor_data
 * brings a user into being, and Complete gives a session its outcome, from which the user's status
 * is read back. The tests change state as they go, so later expectations depend on the calls
 * before them.
 */
#include <gtest/gtest.h>

#include "cmd/vetra-sandbox/sandbox_testing.h"

namespace vetra::sandbox {
namespace {

using nlohmann::json;
using testing::Answer;
using testing::SandboxTest;

class UsersTest : public SandboxTest {};

TEST_F(UsersTest, SessionsMakeUsersWhoseStatusFollowsTheNewestSession) {
  std::string wf = NewWorkflow();
  // The slash in "ana/1" has to be sent as %2F in the path, which tests that the argument is
  // decoded before the lookup. The expected details also supply the display name "Ana Diaz" and
  // the country.
  json first = NewSession(wf, R"("vendor_data":"ana/1","expected_details":{"first_name":"Ana","last_name":"Diaz","id_country":"MEX"})");
  Complete(first, "Declined");
  NewSession(wf, R"("vendor_data":"bo")");

  Answer u = Api("GET", "/users/ana%2F1/");
  ASSERT_EQ(u.status, 200) << u.body;
  EXPECT_EQ(u.json.at("vendor_data"), "ana/1");
  EXPECT_EQ(u.json.at("display_name"), "Ana Diaz");
  EXPECT_EQ(u.json.at("status"), "Declined");
  EXPECT_EQ(u.json.at("country"), "MEX");
  EXPECT_EQ(u.json.at("session_count"), 1);

  // The new session is still undecided, so it replaces the earlier Declined with Pending until it
  // is completed.
  json again = NewSession(wf, R"("vendor_data":"ana/1")");
  EXPECT_EQ(Api("GET", "/users/ana%2F1/").json.at("status"), "Pending");
  EXPECT_EQ(Api("GET", "/users/ana%2F1/").json.at("session_count"), 2);
  Complete(again, "Approved");
  EXPECT_EQ(Api("GET", "/users/ana%2F1/").json.at("status"), "Approved");

  Answer missing = Api("GET", "/users/nobody/");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"detail":"User not found."})");
}

TEST_F(UsersTest, ListFiltersSearchAndPages) {
  std::string wf = NewWorkflow();
  Complete(NewSession(wf, R"("vendor_data":"alpha","expected_details":{"id_country":"ESP"})"), "Approved");
  NewSession(wf, R"("vendor_data":"beta")");
  NewSession(wf, R"("vendor_data":"gamma","expected_details":{"first_name":"Alfa","last_name":"Romeo"})");
  struct Case {
    std::string query;
    std::vector<std::string> users;
  };
  // The expected users are in vendor_data order. "ALF" finds gamma through its display name "Alfa
  // Romeo", regardless of case, while "al" also finds "alpha" by its vendor_data. Beta and gamma
  // are Pending because their sessions were never completed.
  std::vector<Case> cases = {
      {"", {"alpha", "beta", "gamma"}},
      {"?status=Approved", {"alpha"}},
      {"?status=Pending", {"beta", "gamma"}},
      {"?country=ESP", {"alpha"}},
      {"?search=ALF", {"gamma"}},
      {"?search=al", {"alpha", "gamma"}},
      {"?limit=1&offset=1", {"beta"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Answer r = Api("GET", "/users/" + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    std::vector<std::string> users;
    for (const json& u : r.json.at("results")) users.push_back(u.at("vendor_data"));
    EXPECT_EQ(users, c.users);
  }
  Answer r = Api("GET", "/users/?limit=201");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json.at("detail"), "limit: must be between 1 and 200");
}

// Starts with three users of one session each, so the counts after each deletion show that
// sessions leave together with their users.
TEST_F(UsersTest, UpdateOverridesAndBatchDeleteRemovesUsersWithTheirSessions) {
  std::string wf = NewWorkflow();
  NewSession(wf, R"("vendor_data":"a")");
  NewSession(wf, R"("vendor_data":"b")");
  NewSession(wf, R"("vendor_data":"c")");

  Answer r = Api("PATCH", "/users/a/", R"({"display_name":"Ann","status":"Approved","metadata":{"tier":2}})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json.at("display_name"), "Ann");
  EXPECT_EQ(r.json.at("status"), "Approved");
  EXPECT_EQ(r.json.at("manual_status"), "Approved");
  EXPECT_EQ(r.json.at("metadata"), json::parse(R"({"tier":2})"));
  // Null removes the override. The session of "a" was never completed, so the status falls back to
  // Pending.
  r = Api("PATCH", "/users/a/", R"({"status":null})");
  EXPECT_EQ(r.json.at("status"), "Pending");
  EXPECT_TRUE(r.json.at("manual_status").is_null());
  r = Api("PATCH", "/users/a/", R"({"status":"Pending"})");
  EXPECT_EQ(r.json.at("detail"), "status: must be one of Approved, Declined, In Review");
  EXPECT_EQ(Api("PATCH", "/users/zz/", "{}").status, 404);

  // "zz" doesn't exist and is passed over without an error, hence 2 for three names.
  r = Api("POST", "/users/delete/", R"({"vendor_data_list":["a","b","zz"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json, json::parse(R"({"deleted_count":2})"));
  EXPECT_EQ(Api("GET", "/users/a/").status, 404);
  // Only the session of "c" remains.
  EXPECT_EQ(Api("GET", "/sessions/").json.at("count"), 1);
  // This refused request and the next one must delete nothing, as the final delete_all still finds
  // one user.
  EXPECT_EQ(Api("POST", "/users/delete/", R"({"vendor_data_list":[1]})").json.at("detail"),
            "vendor_data_list: expected an array of strings");
  EXPECT_EQ(Api("POST", "/users/delete/", "{}").json.at("detail"), "vendor_data_list or delete_all is required");
  EXPECT_EQ(Api("POST", "/users/delete/", R"({"delete_all":true})").json.at("deleted_count"), 1);
  EXPECT_EQ(Api("GET", "/sessions/").json.at("count"), 0);
}

}  // namespace
}  // namespace vetra::sandbox
