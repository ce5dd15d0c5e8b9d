// The cloud route table, checked against its own listing here and against
// the sandbox's table, and walked route by route through the registered
// handlers to a recording server.
#include "cmd/vetra-app/routes.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cmd/vetra-sandbox/router.h"
#include "internal/base/context.h"
#include "internal/testsupport/recording_server.h"
#include "pkg/ipc/frame.h"

namespace vetra::app {
namespace {

using testsupport::RecordingServer;

// One route as the service documents it; lists are blank-separated.
struct RouteRow {
  const char* name;
  const char* method;
  // Starts with a slash and leaves out the base path: the tests put "/v3" in front of it to get
  // the target they expect.
  const char* tmpl;
  // Each name here must also stand in braces in tmpl. EveryRouteForwardsEveryList replaces
  // "{name}" without checking that it was found, and std::string::replace throws on a position of
  // npos.
  const char* pathParams;
  const char* queryParams;
  // Like the other two lists, compared element by element with the route's own, so the order of
  // the names counts as well as their presence.
  const char* bodyParams;
};

// Rows are matched to cloudRoutes() by index, so a route added, removed or moved there needs the
// same change at the same place here. The totals per verb at the end of the first test, and the 40
// of FilesFortyDistinctMethods, change with the number of rows.
const RouteRow kRows[] = {
    {"vetra.billing_balance", "GET", "/billing/balance/", "", "", ""},
    {"vetra.billing_topup", "POST", "/billing/top-up/", "", "", "amount_in_dollars cancel_url success_url"},
    {"vetra.create_workflow", "POST", "/workflows/", "", "",
     "face_liveness_max_attempts face_match_max_attempts features is_default is_desktop_allowed "
     "is_white_label_enabled max_retry_attempts retry_window_days session_expiration_time status workflow_label"},
    {"vetra.list_workflows", "GET", "/workflows/", "", "", ""},
    {"vetra.get_workflow", "GET", "/workflows/{workflow_id}/", "workflow_id", "", ""},
    {"vetra.update_workflow", "PATCH", "/workflows/{workflow_id}/", "workflow_id", "",
     "features is_default status workflow_label"},
    {"vetra.delete_workflow", "DELETE", "/workflows/{workflow_id}/", "workflow_id", "", ""},
    {"vetra.create_session", "POST", "/session/", "", "",
     "callback callback_method contact_details expected_details language metadata portrait_image vendor_data "
     "workflow_id"},
    {"vetra.get_decision", "GET", "/session/{session_id}/decision/", "session_id", "", ""},
    {"vetra.list_sessions", "GET", "/sessions/", "", "country limit offset status vendor_data workflow_id", ""},
    {"vetra.update_session_status", "PATCH", "/session/{session_id}/update-status/", "session_id", "",
     "comment email_address email_language new_status nodes_to_resubmit send_email"},
    {"vetra.delete_session", "DELETE", "/session/{session_id}/delete/", "session_id", "", ""},
    {"vetra.batch_delete_sessions", "POST", "/sessions/delete/", "", "", "delete_all session_numbers"},
    {"vetra.share_session", "POST", "/session/{session_id}/share/", "session_id", "", ""},
    {"vetra.import_session", "POST", "/session/import-shared/", "", "",
     "share_token trust_review vendor_data workflow_id"},
    {"vetra.list_reviews", "GET", "/sessions/{session_id}/reviews/", "session_id", "", ""},
    {"vetra.create_review", "POST", "/sessions/{session_id}/reviews/", "session_id", "", "comment new_status"},
    {"vetra.aml", "POST", "/aml/", "", "", "country date_of_birth entity_type full_name"},
    {"vetra.database_validation", "POST", "/database-validation/", "", "",
     "date_of_birth first_name identification_number issuing_state last_name"},
    {"vetra.email_send", "POST", "/email/send/", "", "", "email"},
    {"vetra.email_check", "POST", "/email/check/", "", "", "code email"},
    {"vetra.phone_send", "POST", "/phone/send/", "", "", "channel phone"},
    {"vetra.phone_check", "POST", "/phone/check/", "", "", "code phone"},
    {"vetra.blocklist_add", "POST", "/blocklist/add/", "", "",
     "blocklist_document blocklist_email blocklist_face blocklist_phone session_id"},
    {"vetra.blocklist_remove", "POST", "/blocklist/remove/", "", "",
     "session_id unblock_document unblock_email unblock_face unblock_phone"},
    {"vetra.blocklist_list", "GET", "/blocklist/", "", "item_type", ""},
    {"vetra.create_questionnaire", "POST", "/questionnaires/", "", "",
     "default_language description form_elements languages title"},
    {"vetra.list_questionnaires", "GET", "/questionnaires/", "", "", ""},
    {"vetra.get_questionnaire", "GET", "/questionnaires/{questionnaire_id}/", "questionnaire_id", "", ""},
    {"vetra.update_questionnaire", "PATCH", "/questionnaires/{questionnaire_id}/", "questionnaire_id", "",
     "form_elements title"},
    {"vetra.delete_questionnaire", "DELETE", "/questionnaires/{questionnaire_id}/", "questionnaire_id", "", ""},
    {"vetra.list_users", "GET", "/users/", "", "country limit offset search status", ""},
    {"vetra.get_user", "GET", "/users/{vendor_data}/", "vendor_data", "", ""},
    {"vetra.update_user", "PATCH", "/users/{vendor_data}/", "vendor_data", "", "display_name metadata status"},
    {"vetra.batch_delete_users", "POST", "/users/delete/", "", "", "delete_all vendor_data_list"},
    {"vetra.get_webhook", "GET", "/webhook/", "", "", ""},
    {"vetra.update_webhook", "PATCH", "/webhook/", "", "",
     "capture_method data_retention_months rotate_secret_key webhook_url webhook_version"},
};

// Extraction with >> skips runs of blanks, so "code email" gives {"code", "email"} and an empty
// list gives an empty vector, not one holding an empty string.
std::vector<std::string> words(const char* list) {
  std::vector<std::string> out;
  std::istringstream in(list);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Decides where a field that no list names is expected: in the JSON body for POST and PATCH, in
// the query string for the table's other two verbs, GET and DELETE.
bool isBodyVerb(std::string_view method) { return method == "POST" || method == "PATCH"; }

TEST(CloudRoutesTest, TableHoldsTheDocumentedRoutesInOrder) {
  auto routes = cloudRoutes();
  // Fatal on purpose: the loop below indexes kRows with positions of routes, and a longer route
  // table would read past the end of the array.
  ASSERT_EQ(routes.size(), std::size(kRows));
  std::map<std::string, int> perMethod;
  for (size_t i = 0; i < routes.size(); i++) {
    const auto& row = kRows[i];
    const auto& got = routes[i];
    SCOPED_TRACE(row.name);
    EXPECT_STREQ(got.name, row.name);
    EXPECT_EQ(got.r.method, row.method);
    EXPECT_EQ(got.r.pathTmpl, row.tmpl);
    EXPECT_EQ(got.r.bodyVerb, isBodyVerb(row.method));
    EXPECT_EQ(got.r.pathParams, words(row.pathParams));
    EXPECT_EQ(got.r.queryParams, words(row.queryParams));
    EXPECT_EQ(got.r.bodyParams, words(row.bodyParams));
    // RouteRow has no column for raw path parameters or header parameters, so a route that gained
    // either would pass the comparisons above. These two checks make that a failure.
    EXPECT_TRUE(got.r.rawPathParams.empty());
    EXPECT_TRUE(got.r.headerParams.empty());
    perMethod[got.r.method]++;
  }
  // The totals are written out, not computed from kRows, so a verb mistyped in both tables still
  // shows up here. 17 + 12 + 5 + 3 gives the 37 routes.
  EXPECT_EQ(perMethod, (std::map<std::string, int>{{"POST", 17}, {"GET", 12}, {"PATCH", 5}, {"DELETE", 3}}));
}

// tmpl with every placeholder's name left out: "/session/{session_id}/share/"
// gives "/session/{}/share/". The sandbox captures path segments by
// position, so the two tables must agree on where a placeholder stands,
// not on what each calls it.
std::string unnamedPlaceholders(std::string_view tmpl) {
  std::string out;
  while (true) {
    size_t open = tmpl.find('{');
    // With no '{' left, open is npos and a search from npos finds nothing, so the one test of
    // close below ends the loop both for a template without placeholders and for a brace that is
    // never closed.
    size_t close = tmpl.find('}', open);
    if (close == std::string_view::npos) break;
    // Copies up to and including the '{', then closes it at once. For
    // "/session/{session_id}/share/", open is 9 and close is 20: out becomes "/session/{}" and
    // "/share/" is left for the next round.
    out.append(tmpl.substr(0, open + 1)).push_back('}');
    tmpl.remove_prefix(close + 1);
  }
  // What is left is the text after the last placeholder, or the whole template when there was
  // none.
  return out.append(tmpl);
}

TEST(CloudRoutesTest, TheSandboxServesEveryRoute) {
  // Keyed by verb and path together, since one path can serve several verbs: "/workflows/" is both
  // a GET and a POST.
  std::set<std::pair<std::string, std::string>> served;
  for (const sandbox::Route& r : sandbox::ServiceRoutes()) {
    served.emplace(std::string(r.method), unnamedPlaceholders(r.path));
  }
  // Distinct routes stay distinct without their placeholders' names.
  ASSERT_EQ(served.size(), sandbox::ServiceRoutes().size());
  // Checked in one direction: a route that the sandbox has and this table lacks is not a failure.
  for (const auto& cr : cloudRoutes()) {
    EXPECT_TRUE(served.contains({cr.r.method, unnamedPlaceholders(cr.r.pathTmpl)}))
        << cr.name << ": the sandbox has no route " << cr.r.method << " " << cr.r.pathTmpl;
  }
}

// Runs the handlers that registerHandlers files against a client whose base URL is a local
// recording server, so a test can compare the HTTP request that a payload turns into. Each test
// gets its own server and dispatcher.
class RegisteredRoutesTest : public testing::Test {
 protected:
  void SetUp() override {
    backend::Config cfg;
    cfg.BaseURL = server.url() + "/v3";
    auto c = backend::New(std::move(cfg));
    // A fatal failure in SetUp keeps the test body from running, so *c below is not reached
    // without a client.
    ASSERT_TRUE(c.has_value()) << c.error().text();
    // Adds no headers of its own, so signing plays no part in what these tests compare.
    backend::Signer signer = [](const std::string&, const std::string&, std::string_view) {
      return std::map<std::string, std::string>{};
    };
    registerHandlers(d, *c, "1.2.3", server.url() + "/v3", "", signer);
  }

  // Calls the handler directly, with no IPC connection between, and gives back its payload or its
  // error. The handler runs on the calling thread, so the tests look at the server's requests as
  // soon as this returns.
  Result<std::string> call(const std::string& method, const std::string& payload) {
    auto it = d.handlers.find(method);
    // A name that is not registered comes back as an error the test can print, instead of a call
    // through the end iterator.
    if (it == d.handlers.end()) return base::Fail("not registered: " + method);
    ipc::Envelope req;
    req.Type = "req";
    req.ReqID = "1";
    req.Method = method;
    req.Payload = payload;
    auto got = it->second(base::Context::Background(), req);
    if (!got) return std::unexpected(got.error());
    return std::move(got->Payload);
  }

  // Declared before d so that it is destroyed after it: the handlers held in d go first, while the
  // server they point at still exists.
  RecordingServer server;
  ipc::Dispatcher d;
};

TEST_F(RegisteredRoutesTest, FilesFortyDistinctMethods) {
  // The 37 cloud routes and the three names below. With the size fixed and each of the 40 names
  // looked up, neither a missing method nor an additional one can pass.
  EXPECT_EQ(d.handlers.size(), 40u);
  for (const char* name : {"vetra.signup", "vetra.account", "vetra.help"}) {
    EXPECT_TRUE(d.handlers.contains(name)) << name;
  }
  for (const auto& row : kRows) EXPECT_TRUE(d.handlers.contains(row.name)) << row.name;
}

// Every route gets each of its parameters plus one field that no list
// names; the request must carry each in its place. Payload members are
// written in reverse name order, so sorted output shows sorting was done.
TEST_F(RegisteredRoutesTest, EveryRouteForwardsEveryList) {
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    std::map<std::string, std::string> given;      // name -> raw JSON value
    std::string path = row.tmpl;
    std::map<std::string, std::string> query;      // expected, form-encoded
    std::map<std::string, std::string> bodyWant;   // expected, compact
    for (const auto& p : words(row.pathParams)) {
      // The slash and the space show the escaping for a path segment: a bare slash would split the
      // value into two segments, and a space must become %20 here, not the '+' of a query. For
      // workflow_id the path becomes "/workflows/workflow_id%2Fx%20y/".
      given[p] = "\"" + p + "/x y\"";
      path.replace(path.find("{" + p + "}"), p.size() + 2, p + "%2Fx%20y");
    }
    for (const auto& q : words(row.queryParams)) {
      // An unescaped '&' would end the value and begin another parameter. For limit the query must
      // carry "limit=limit+v%26".
      given[q] = "\"" + q + " v&\"";
      query[q] = q + "+v%26";
    }
    for (const auto& b : words(row.bodyParams)) {
      given[b] = "{ \"v\" : [ 1.50, \"<" + b + ">\" ] }";
      bodyWant[b] = "{\"v\":[1.50,\"\\u003c" + b + "\\u003e\"]}";
    }
    // Named in none of the rows, so it tests the fallback alone. It also gives every POST and
    // PATCH at least one body member, even share_session, which lists none.
    given["extra"] = "true";
    if (isBodyVerb(row.method)) {
      bodyWant["extra"] = "true";
    } else {
      query["extra"] = "true";
    }

    std::string payload = "{";
    // Walks the sorted map backwards; for get_decision, session_id is written before extra.
    for (auto it = given.rbegin(); it != given.rend(); ++it) {
      if (payload.size() > 1) payload += ", ";
      payload += "\"" + it->first + "\": " + it->second;
    }
    payload += "}";
    std::string target = "/v3" + path;
    // The first parameter finds no '?' in the target and adds it; later ones add '&'. The map
    // yields the names sorted, which is the order the request must have.
    for (const auto& [k, v] : query) target += (target.find('?') == std::string::npos ? "?" : "&") + k + "=" + v;
    std::optional<std::string> body;
    if (!bodyWant.empty()) {
      body = "{";
      for (const auto& [k, v] : bodyWant) {
        if (body->size() > 1) *body += ",";
        *body += "\"" + k + "\":" + v;
      }
      *body += "}";
    }

    // The server keeps what it received, so without this the count of one request below would
    // include those of earlier routes.
    server.clear();
    auto got = call(row.name, payload);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    auto reqs = server.requests();
    // Fails on a call sent twice as well as on one not sent, and guards the reqs[0] that follows.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, row.method);
    EXPECT_EQ(reqs[0].target, target);
    if (body) {
      // Compared as text, not as parsed JSON, so member order and spacing are part of what is
      // checked.
      EXPECT_EQ(reqs[0].body, *body);
      EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    } else {
      EXPECT_EQ(reqs[0].body, "");
      EXPECT_FALSE(reqs[0].has("Content-Type"));
    }
  }
}

TEST_F(RegisteredRoutesTest, DocumentedCalls) {
  struct Case {
    const char* method;
    const char* payload;
    const char* httpMethod;  // nullptr: no call, wantErr instead
    const char* target;
    // nullopt means an empty body and no Content-Type, which differs from "{}": a POST without any
    // fields, such as share_session with just its path parameter, still sends an empty object as
    // JSON.
    std::optional<std::string> body;
    const char* wantErr = "";
  };
  // The rows cover what the generated walk above cannot: an empty payload, parameters left out, a
  // missing path parameter, and a number in the query. session_id shows that the route decides a
  // field's place: share_session puts it in the path, blocklist_add in the body.
  const Case cases[] = {
      {"vetra.get_decision", R"({"session_id":"s1"})", "GET", "/v3/session/s1/decision/", std::nullopt},
      {"vetra.list_sessions", R"({"limit":20,"status":"In Review"})", "GET",
       "/v3/sessions/?limit=20&status=In+Review", std::nullopt},
      {"vetra.list_sessions", "", "GET", "/v3/sessions/", std::nullopt},
      {"vetra.update_workflow", R"({"workflow_id":"w1","status":"draft"})", "PATCH", "/v3/workflows/w1/",
       R"({"status":"draft"})"},
      {"vetra.update_workflow", R"({"status":"draft"})", nullptr, "", std::nullopt,
       R"(missing required path parameter "workflow_id")"},
      {"vetra.share_session", R"({"session_id":"s1"})", "POST", "/v3/session/s1/share/", "{}"},
      {"vetra.share_session", R"({"session_id":"s1","note":"n"})", "POST", "/v3/session/s1/share/",
       R"({"note":"n"})"},
      {"vetra.delete_session", R"({"session_id":"s1"})", "DELETE", "/v3/session/s1/delete/", std::nullopt},
      {"vetra.blocklist_add", R"({"session_id":"s1","blocklist_face":true})", "POST", "/v3/blocklist/add/",
       R"({"blocklist_face":true,"session_id":"s1"})"},
      {"vetra.blocklist_add", "", "POST", "/v3/blocklist/add/", "{}"},
      {"vetra.get_user", R"({"vendor_data":"a/b"})", "GET", "/v3/users/a%2Fb/", std::nullopt},
      {"vetra.get_webhook", R"({"verbose":true})", "GET", "/v3/webhook/?verbose=true", std::nullopt},
      {"vetra.create_workflow", R"({"features": [ {"a": 1}, {"b": [2, 3]} ], "is_default": true})", "POST",
       "/v3/workflows/", R"({"features":[{"a":1},{"b":[2,3]}],"is_default":true})"},
      {"vetra.create_session", R"({"metadata":{"k":"v"}})", "POST", "/v3/session/", R"({"metadata":{"k":"v"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.payload);
    server.clear();
    auto got = call(c.method, c.payload);
    if (c.httpMethod == nullptr) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.wantErr);
      // The missing parameter must be noticed before anything is sent, so no request with an
      // unfilled placeholder reaches the service.
      EXPECT_TRUE(server.requests().empty());
      // The checks below compare with httpMethod, which is null in this case.
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().text();
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, c.httpMethod);
    EXPECT_EQ(reqs[0].target, c.target);
    if (c.body) {
      EXPECT_EQ(reqs[0].body, *c.body);
      EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    } else {
      EXPECT_EQ(reqs[0].body, "");
      EXPECT_FALSE(reqs[0].has("Content-Type"));
    }
  }
}

}  // namespace
}  // namespace vetra::app
