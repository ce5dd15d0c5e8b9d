/*
 * Drives the session endpoints over HTTP and checks status codes, JSON bodies and exact error
 * texts. The tests follow a session from creation through the hosted page, status changes, sharing
 * and deletion. Helpers from the fixture create workflows and sessions, and Complete stands for a
 * user going through the hosted flow. Several tests rely on session numbers starting at 1, so the
 * order in which they create sessions matters.
 */
#include <gtest/gtest.h>

#include "cmd/vetra-sandbox/sandbox_testing.h"

namespace vetra::sandbox {
namespace {

using nlohmann::json;
using testing::Answer;
using testing::SandboxTest;

class SessionsTest : public SandboxTest {};

// Checks the create reply first, then reads the same session back through the decision endpoint,
// which shows the stored inputs and no results yet.
TEST_F(SessionsTest, CreateGivesAHostedUrlAndANotStartedDecision) {
  std::string wf = NewWorkflow();
  json s = NewSession(wf, R"("vendor_data":"user-1","metadata":{"plan":"pro"},)"
                          R"("expected_details":{"first_name":"Ana","last_name":"Diaz","id_country":"MEX"})");
  std::string id = s.at("session_id");
  EXPECT_EQ(s.at("session_number"), 1);
  EXPECT_EQ(s.at("status"), "Not Started");
  EXPECT_EQ(s.at("workflow_id"), wf);
  EXPECT_EQ(s.at("vendor_data"), "user-1");
  // Taken from id_country in expected_details; the request has no country member of its own.
  EXPECT_EQ(s.at("country"), "MEX");
  std::string token = s.at("session_token");
  EXPECT_EQ(s.at("url"), server_->url() + "/verify/" + token);

  Answer d = Api("GET", "/session/" + id + "/decision/");
  ASSERT_EQ(d.status, 200) << d.body;
  EXPECT_EQ(d.json.at("status"), "Not Started");
  // The features of a workflow made with no arguments, shown as plain codes rather than as the
  // objects they are configured with.
  EXPECT_EQ(d.json.at("features"), json::parse(R"(["OCR","LIVENESS","FACE_MATCH"])"));
  EXPECT_EQ(d.json.at("metadata"), json::parse(R"({"plan":"pro"})"));
  EXPECT_TRUE(d.json.at("completed_at").is_null());
  // The workflow uses three features, yet each list must be there as an empty array. A missing key
  // would make at() throw, so this also pins the set of keys.
  for (const char* list : {"id_verifications", "liveness_checks", "face_matches", "aml_screenings",
                           "phone_verifications", "email_verifications", "poa_verifications",
                           "database_validations", "ip_analyses", "reviews"}) {
    SCOPED_TRACE(list);
    EXPECT_EQ(d.json.at(list), json::array());
  }

  Answer missing = Api("GET", "/session/no-such-session/decision/");
  EXPECT_EQ(missing.status, 404);
  // Compares the raw text, so member names and spacing count as well.
  EXPECT_EQ(missing.body, R"({"detail":"Session not found."})");
}

// A session needs a workflow that exists and is not a draft. The cases also pin how the body rules
// word their errors.
TEST_F(SessionsTest, CreateRefusesUnknownDraftOrMissingWorkflows) {
  std::string draft = NewWorkflow();
  // Has to succeed, or the draft case below would create a session instead of being refused.
  ASSERT_EQ(Api("PATCH", "/workflows/" + draft + "/", R"({"status":"draft"})").status, 200);
  struct Case {
    std::string body;
    std::string detail;
  };
  // The last two cases name a workflow that does not exist but expect the error about the other
  // member, which shows that the body rules run before the lookup.
  std::vector<Case> cases = {
      {"{}", "workflow_id: this field is required"},
      {R"({"workflow_id":"nope"})", "workflow_id: no workflow with this id"},
      {R"({"workflow_id":")" + draft + R"("})", "workflow_id: the workflow is a draft; publish it first"},
      {R"({"workflow_id":"x","contact_details":"a@b.c"})", "contact_details: expected an object"},
      {R"({"workflow_id":"x","callback_method":"never"})", "callback_method: must be one of initiator, completer, both"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Answer a = Api("POST", "/session/", c.body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.json, json({{"detail", c.detail}}));
  }
}

// Uses three features so that the first, the middle and the last check can be told apart: Declined
// must show on the first and In Review on the last.
TEST_F(SessionsTest, HostedPageCompletesTheSessionWithSampleResults) {
  std::string wf = NewWorkflow(R"([{"feature":"OCR"},{"feature":"LIVENESS"},{"feature":"AML"}])");
  json s = NewSession(wf, R"("expected_details":{"first_name":"Ana","last_name":"Diaz"})");
  std::string url = s.at("url");
  // The client already knows the host, so only the path of the session's URL is passed on.
  auto page = client_->Get(url.substr(url.find("/verify/")));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  // The page must offer the outcome as a form value, since that is what gets posted back.
  EXPECT_NE(page->body.find("value=\"Approved\""), std::string::npos);

  Complete(s, "Declined");
  Answer d = Api("GET", "/session/" + s.at("session_id").get<std::string>() + "/decision/");
  ASSERT_EQ(d.status, 200);
  EXPECT_EQ(d.json.at("status"), "Declined");
  EXPECT_FALSE(d.json.at("completed_at").is_null());
  // A declined session fails its first check; the others pass.
  ASSERT_EQ(d.json.at("id_verifications").size(), 1u);
  EXPECT_EQ(d.json.at("id_verifications")[0].at("status"), "Declined");
  // The sample document takes its name from the expected details given at creation.
  EXPECT_EQ(d.json.at("id_verifications")[0].at("first_name"), "Ana");
  // A declined document check also carries a warning that gives a reason.
  EXPECT_EQ(d.json.at("id_verifications")[0].at("warnings"), json::parse(R"(["DOCUMENT_EXPIRED"])"));
  EXPECT_EQ(d.json.at("liveness_checks")[0].at("status"), "Approved");
  EXPECT_EQ(d.json.at("aml_screenings")[0].at("status"), "Approved");
  // FACE_MATCH is not in this workflow, so its list stays empty after completion.
  EXPECT_EQ(d.json.at("face_matches"), json::array());
  // Completion records exactly one review, with the hosted page as its source.
  ASSERT_EQ(d.json.at("reviews").size(), 1u);
  EXPECT_EQ(d.json.at("reviews")[0].at("new_status"), "Declined");
  EXPECT_EQ(d.json.at("reviews")[0].at("source"), "hosted_page");

  // A completed session cannot be completed again: the second post is a conflict.
  auto again = client_->Post(url.substr(url.find("/verify/")), httplib::Params{{"outcome", "Approved"}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 409);
  // A browser sends the form with "+" for the space.
  json other = NewSession(wf);
  std::string otherUrl = other.at("url");
  // Sent as a raw string because Params would do its own encoding, and the test needs a literal
  // "+" to reach the server.
  auto form = client_->Post(otherUrl.substr(otherUrl.find("/verify/")), "outcome=In+Review",
                            "application/x-www-form-urlencoded");
  ASSERT_TRUE(form);
  EXPECT_EQ(form->status, 200) << form->body;
  d = Api("GET", "/session/" + other.at("session_id").get<std::string>() + "/decision/");
  EXPECT_EQ(d.json.at("status"), "In Review");
  // A session sent to review holds up on its last check.
  EXPECT_EQ(d.json.at("id_verifications")[0].at("status"), "Approved");
  EXPECT_EQ(d.json.at("aml_screenings")[0].at("status"), "In Review");

  // An unknown token must give 404, even with a valid outcome.
  auto bad = client_->Post("/verify/nosuchtoken", httplib::Params{{"outcome", "Approved"}});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 404);
}

// Three sessions over two workflows give each filter a different answer. The expected numbers are
// in reply order, newest first.
TEST_F(SessionsTest, ListFiltersAndPages) {
  std::string a = NewWorkflow(), b = NewWorkflow(R"([{"feature":"AML"}])");
  NewSession(a, R"("vendor_data":"u1","expected_details":{"id_country":"ESP"})");  // number 1
  json s2 = NewSession(b, R"("vendor_data":"u2")");                                 // number 2
  NewSession(a, R"("vendor_data":"u1")");                                           // number 3
  // Completing only number 2 separates the Approved filter from the Not Started one.
  Complete(s2, "Approved");

  struct Case {
    std::string query;
    int count;
    std::vector<int> numbers;
  };
  // The count is the number of matches before paging, so it stays 3 for limit=2 and even for
  // offset=5, where the page is empty. "Not+Started" checks that "+" in a query is read as a
  // space.
  std::vector<Case> cases = {
      {"", 3, {3, 2, 1}},
      {"?workflow_id=" + a, 2, {3, 1}},
      {"?vendor_data=u1", 2, {3, 1}},
      {"?status=Approved", 1, {2}},
      {"?status=Not+Started", 2, {3, 1}},
      {"?country=ESP", 1, {1}},
      {"?limit=2", 3, {3, 2}},
      {"?limit=2&offset=2", 3, {1}},
      {"?offset=5", 3, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Answer r = Api("GET", "/sessions/" + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json.at("count"), c.count);
    std::vector<int> numbers;
    for (const json& item : r.json.at("results")) numbers.push_back(item.at("session_number"));
    // Compares order as well as content, so a change of sorting fails here.
    EXPECT_EQ(numbers, c.numbers);
  }
  Answer first = Api("GET", "/sessions/?limit=2");
  // The link is a full URL that keeps the limit and moves the offset on by it: 0 + 2 = 2. The
  // first page has no previous link.
  EXPECT_EQ(first.json.at("next"), server_->url() + "/v3/sessions/?limit=2&offset=2");
  EXPECT_TRUE(first.json.at("previous").is_null());

  // Values outside the range are refused rather than clamped, and the message names the parameter.
  for (auto [query, detail] : std::vector<std::pair<std::string, std::string>>{
           {"?limit=0", "limit: must be between 1 and 1000"},
           {"?offset=-1", "offset: must be at least 0"},
           {"?limit=x", "limit: expected an integer"},
           {"?status=Done", "status: must be one of Not Started, In Progress, In Review, Approved, Declined, "
                            "Abandoned, Expired, Resubmitted"}}) {
    SCOPED_TRACE(query);
    Answer r = Api("GET", "/sessions/" + query);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json.at("detail"), detail);
  }
}

// Walks one session through accepted and refused changes. The steps depend on each other, as each
// starts from the status the last accepted one left.
TEST_F(SessionsTest, StatusUpdatesAndReviewsAreRecorded) {
  std::string wf = NewWorkflow();
  std::string id = NewSession(wf).at("session_id");
  std::string base = "/session/" + id + "/update-status/";

  // The nodes are given, so the refusal can only come from the Not Started status.
  Answer r = Api("PATCH", base, R"({"new_status":"Resubmitted","nodes_to_resubmit":[{"node_id":"n1","feature":"OCR"}]})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json.at("detail"),
            "new_status: a session can be resubmitted only from Declined, In Review or Abandoned (it is Not Started)");

  r = Api("PATCH", base, R"({"new_status":"Declined","comment":"blurry","send_email":true})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json.at("detail"), "email_address: required when send_email is true");

  r = Api("PATCH", base, R"({"new_status":"Declined","comment":"blurry"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The previous status is still Not Started, so the request refused for its missing address
  // changed nothing. Without send_email, email_sent is false.
  EXPECT_EQ(r.json, json::parse(R"({"session_id":")" + id +
                                R"(","previous_status":"Not Started","status":"Declined","email_sent":false})"));

  // Now Declined, so the status allows a resubmission and the missing nodes are what is refused.
  r = Api("PATCH", base, R"({"new_status":"Resubmitted"})");
  EXPECT_EQ(r.json.at("detail"), "nodes_to_resubmit: required when new_status is Resubmitted");
  r = Api("PATCH", base, R"({"new_status":"Resubmitted","nodes_to_resubmit":[{"node_id":"n1","feature":"OCR"}]})");
  EXPECT_EQ(r.status, 200);

  // A review moves the status as well: it starts from Resubmitted, and the decision read below
  // shows In Review.
  r = Api("POST", "/sessions/" + id + "/reviews/", R"({"new_status":"In Review","comment":"second look"})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.json.at("previous_status"), "Resubmitted");
  EXPECT_EQ(r.json.at("source"), "api");

  r = Api("GET", "/sessions/" + id + "/reviews/");
  ASSERT_EQ(r.status, 200);
  // Three changes were accepted and three refused, and only the accepted ones left a review.
  ASSERT_EQ(r.json.at("count"), 3);
  std::vector<std::string> statuses;
  for (const json& rv : r.json.at("results")) statuses.push_back(rv.at("new_status"));
  // Reviews are listed oldest first, unlike sessions.
  EXPECT_EQ(statuses, (std::vector<std::string>{"Declined", "Resubmitted", "In Review"}));
  EXPECT_EQ(r.json.at("results")[0].at("comment"), "blurry");

  EXPECT_EQ(Api("GET", "/session/" + id + "/decision/").json.at("status"), "In Review");
  // The id is looked up before the body matters, so these valid requests still give 404.
  EXPECT_EQ(Api("GET", "/sessions/nope/reviews/").status, 404);
  EXPECT_EQ(Api("POST", "/sessions/nope/reviews/", R"({"new_status":"Approved"})").status, 404);
  EXPECT_EQ(Api("PATCH", "/session/nope/update-status/", R"({"new_status":"Approved"})").status, 404);
  // Resubmitted is open to update-status alone, which can ask for the nodes.
  r = Api("POST", "/sessions/" + id + "/reviews/", R"({"new_status":"Resubmitted"})");
  EXPECT_EQ(r.json.at("detail"), "new_status: must be one of Approved, Declined, In Review");
}

// Covers the whole life of a share: refused before the session is finished, stable once made,
// usable by another account, and gone with the session.
TEST_F(SessionsTest, FinishedSessionsCanBeSharedAndImportedByAnotherAccount) {
  std::string wf = NewWorkflow();
  json s = NewSession(wf, R"("vendor_data":"ana")");
  std::string id = s.at("session_id");
  Answer r = Api("POST", "/session/" + id + "/share/", "{}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json.at("detail"), "only finished sessions can be shared (this one is Not Started)");

  Complete(s, "Approved");
  r = Api("POST", "/session/" + id + "/share/", "{}");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string token = r.json.at("share_token");
  EXPECT_EQ(Api("POST", "/session/" + id + "/share/", "{}").json.at("share_token"), token);  // stable

  // A second key acts as a separate account. Its requests go through Send, which takes the key and
  // the full path.
  std::string partner = NewKey();
  // The import needs a workflow of the partner's own, as the sharing account's id would not be
  // found there.
  std::string theirWf =
      Send("POST", "/v3/workflows/", R"({"features":[{"feature":"OCR"}]})", partner).json.at("uuid");
  // Both rounds use the same token, which shows that an import does not use it up.
  for (bool trust : {true, false}) {
    SCOPED_TRACE(trust);
    Answer imported = Send("POST", "/v3/session/import-shared/",
                           R"({"share_token":")" + token + R"(","trust_review":)" + (trust ? "true" : "false") +
                               R"(,"workflow_id":")" + theirWf + R"("})",
                           partner);
    ASSERT_EQ(imported.status, 201) << imported.body;
    EXPECT_EQ(imported.json.at("status"), trust ? "Approved" : "In Review");
    // The request names no vendor_data, so the original's is carried over.
    EXPECT_EQ(imported.json.at("vendor_data"), "ana");
    Answer d = Send("GET", "/v3/session/" + imported.json.at("session_id").get<std::string>() + "/decision/", "", partner);
    // Approved in both rounds: without trust only the session's status goes back to review, and
    // the copied check results stay as they were.
    EXPECT_EQ(d.json.at("id_verifications")[0].at("status"), "Approved");
  }
  r = Send("POST", "/v3/session/import-shared/",
           R"({"share_token":"shr_nope","trust_review":true,"workflow_id":")" + theirWf + R"("})", partner);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json.at("detail"), "share_token: no shared session with this token");
  // The workflow id is invalid too, but the missing member is reported first.
  r = Send("POST", "/v3/session/import-shared/", R"({"share_token":")" + token + R"(","workflow_id":"w"})", partner);
  EXPECT_EQ(r.json.at("detail"), "trust_review: this field is required");

  // Deleting the session withdraws the share.
  EXPECT_EQ(Api("DELETE", "/session/" + id + "/delete/").status, 204);
  // The same request worked before the deletion, so the withdrawn share is what makes it fail.
  r = Send("POST", "/v3/session/import-shared/",
           R"({"share_token":")" + token + R"(","trust_review":true,"workflow_id":")" + theirWf + R"("})", partner);
  EXPECT_EQ(r.status, 400);
}

// Creates sessions 1 to 4 and removes them in steps, so each expected count depends on the
// deletions before it.
TEST_F(SessionsTest, DeleteOneOrMany) {
  std::string wf = NewWorkflow();
  std::string first = NewSession(wf).at("session_id");
  NewSession(wf);
  NewSession(wf);
  NewSession(wf);
  Answer r = Api("DELETE", "/session/" + first + "/delete/");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  // Deleting twice is not silently accepted: the second call finds no session.
  EXPECT_EQ(Api("DELETE", "/session/" + first + "/delete/").status, 404);
  EXPECT_EQ(Api("GET", "/session/" + first + "/decision/").status, 404);

  // Number 1 is already gone. 2 and 3 match and 99 does not, so the count is 2 and the unknown
  // number is no error.
  r = Api("POST", "/sessions/delete/", R"({"session_numbers":[2,3,99]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json, json::parse(R"({"deleted_count":2})"));
  // An empty request must not be taken to mean everything.
  EXPECT_EQ(Api("POST", "/sessions/delete/", "{}").json.at("detail"), "session_numbers or delete_all is required");
  EXPECT_EQ(Api("POST", "/sessions/delete/", R"({"session_numbers":["2"]})").json.at("detail"),
            "session_numbers: expected an array of integers");
  // Only number 4 is left at this point, so the two refused requests above deleted nothing.
  EXPECT_EQ(Api("POST", "/sessions/delete/", R"({"delete_all":true})").json.at("deleted_count"), 1);
  EXPECT_EQ(Api("GET", "/sessions/").json.at("count"), 0);
}

}  // namespace
}  // namespace vetra::sandbox
