// Questionnaires, the blocklist and the webhook settings.
#include <gtest/gtest.h>

#include "cmd/vetra-sandbox/sandbox_testing.h"

namespace vetra::sandbox {
namespace {

using nlohmann::json;
using testing::Answer;
using testing::SandboxTest;

class SettingsTest : public SandboxTest {};

// The test follows one questionnaire from creation to deletion and keeps the create answer, c, as
// the reference for later reads. The order of the steps matters: the update and the reads need the
// id that creation returns, and the 404 checks need the delete to have run.
TEST_F(SettingsTest, QuestionnairesCreateGetListUpdateDelete) {
  // The two adjacent raw literals join into one JSON body. It leaves out the language members on
  // purpose of the checks below, which expect the defaults "en" and ["en"].
  Answer c = Api("POST", "/questionnaires/",
                 R"({"title":"Source of funds","form_elements":[{"element_type":"single_choice","label":"Source",)"
                 R"("options":["Salary","Savings"],"is_required":true},{"element_type":"long_text","label":"Details"}]})");
  // This is an ASSERT because the rest of the test reads the uuid from this answer.
  ASSERT_EQ(c.status, 201) << c.body;
  std::string id = c.json.at("uuid");
  EXPECT_EQ(c.json.at("default_language"), "en");
  EXPECT_EQ(c.json.at("languages"), json::parse(R"(["en"])"));
  EXPECT_EQ(c.json.at("form_elements").size(), 2u);
  // Comparing whole objects means that a read must return exactly what creation returned,
  // timestamps included.
  EXPECT_EQ(Api("GET", "/questionnaires/" + id + "/").json, c.json);
  EXPECT_EQ(Api("GET", "/questionnaires/").json.at("count"), 1);

  // Only the title is sent, so form_elements has to come through unchanged: members missing from a
  // PATCH keep their stored values.
  Answer u = Api("PATCH", "/questionnaires/" + id + "/", R"({"title":"Funds"})");
  ASSERT_EQ(u.status, 200) << u.body;
  EXPECT_EQ(u.json.at("title"), "Funds");
  EXPECT_EQ(u.json.at("form_elements"), c.json.at("form_elements"));

  struct Case {
    std::string body;
    std::string detail;
  };
  // Each body breaks a single rule, so the detail text shows which check refused it. Element
  // positions in the messages count from 0, as in form_elements[0]. In the last case ["en",1] is
  // an array but holds a number, which is enough to refuse the member.
  std::vector<Case> cases = {
      {R"({"form_elements":[{"element_type":"date","label":"When"}]})", "title: this field is required"},
      {R"({"title":"t","form_elements":[]})", "form_elements: at least one element is required"},
      {R"({"title":"t","form_elements":[{"element_type":"slider","label":"x"}]})",
       "form_elements[0].element_type: must be one of short_text, long_text, number, date, single_choice, "
       "multiple_choice, file_upload"},
      {R"({"title":"t","form_elements":[{"element_type":"multiple_choice","label":"x"}]})",
       "form_elements[0].options: a choice element needs at least one option"},
      {R"({"title":"t","form_elements":[{"element_type":"date"}]})", "form_elements[0].label: this field is required"},
      {R"({"title":"t","form_elements":[{"element_type":"date","label":"x"}],"languages":["en",1]})",
       "languages: expected an array of strings"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.body);
    Answer a = Api("POST", "/questionnaires/", k.body);
    EXPECT_EQ(a.status, 400);
    // The whole answer is compared, so an extra member beside detail would fail the test too.
    EXPECT_EQ(a.json, json({{"detail", k.detail}}));
  }

  EXPECT_EQ(Api("DELETE", "/questionnaires/" + id + "/").status, 204);
  Answer gone = Api("GET", "/questionnaires/" + id + "/");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, R"({"detail":"Questionnaire not found."})");
  // An empty object still gives 404 and not 200, because there is no longer a questionnaire with
  // this id to update.
  EXPECT_EQ(Api("PATCH", "/questionnaires/" + id + "/", "{}").status, 404);
  EXPECT_EQ(Api("DELETE", "/questionnaires/" + id + "/").status, 404);
}

// The steps build on each other: two items are added, one is removed, and the counts of 2 and then
// 1 hold only in this order.
TEST_F(SettingsTest, BlocklistAddListRemove) {
  std::string wf = NewWorkflow();
  // The contact e-mail given here is what the blocked e-mail item is expected to carry as its
  // value further down.
  std::string id = NewSession(wf, R"("contact_details":{"email":"ana@example.com"})").at("session_id");
  Answer a = Api("POST", "/blocklist/add/", R"({"session_id":")" + id + R"(","blocklist_face":true,"blocklist_email":true})");
  ASSERT_EQ(a.status, 200) << a.body;
  // ASSERT guards the indexing below, which would otherwise read entries that might not exist.
  ASSERT_EQ(a.json.at("added").size(), 2u);
  EXPECT_EQ(a.json.at("added")[0].at("item_type"), "face");
  EXPECT_EQ(a.json.at("added")[1].at("item_type"), "email");
  EXPECT_EQ(a.json.at("added")[1].at("value"), "ana@example.com");
  // Blocking the same item again adds nothing.
  EXPECT_EQ(Api("POST", "/blocklist/add/", R"({"session_id":")" + id + R"(","blocklist_face":true})").json.at("added"),
            json::array());

  // The count is still 2 after three requested blocks, since the repeated face block created no
  // second item.
  EXPECT_EQ(Api("GET", "/blocklist/").json.at("count"), 2);
  Answer emails = Api("GET", "/blocklist/?item_type=email");
  ASSERT_EQ(emails.json.at("count"), 1);
  EXPECT_EQ(emails.json.at("results")[0].at("session_id"), id);
  // An unknown item_type is an error and not a filter that matches nothing.
  EXPECT_EQ(Api("GET", "/blocklist/?item_type=iris").json.at("detail"),
            "item_type: must be one of face, document, phone, email");

  // Only the face item is released. The e-mail item of the same session must stay, which the count
  // of 1 confirms.
  Answer r = Api("POST", "/blocklist/remove/", R"({"session_id":")" + id + R"(","unblock_face":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json, json::parse(R"({"removed_count":1})"));
  EXPECT_EQ(Api("GET", "/blocklist/").json.at("count"), 1);

  struct Case {
    std::string path, body, detail;
  };
  // The last two cases use a real session id, so what is refused there is the lack of a flag and
  // not the session.
  std::vector<Case> cases = {
      {"/blocklist/add/", R"({"blocklist_face":true})", "session_id: this field is required"},
      {"/blocklist/add/", R"({"session_id":"nope","blocklist_face":true})", "session_id: no session with this id"},
      {"/blocklist/add/", R"({"session_id":")" + id + R"("})",
       "nothing to block: set blocklist_face, blocklist_document, blocklist_phone or blocklist_email"},
      {"/blocklist/remove/", R"({"session_id":")" + id + R"("})",
       "nothing to unblock: set unblock_face, unblock_document, unblock_phone or unblock_email"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    Answer x = Api("POST", c.path, c.body);
    EXPECT_EQ(x.status, 400);
    EXPECT_EQ(x.json, json({{"detail", c.detail}}));
  }
}

// One account's settings are carried through the whole test: first the defaults, then a change,
// then a reset with a new secret, and last the refused values.
TEST_F(SettingsTest, WebhookGetUpdateAndRotate) {
  Answer g = Api("GET", "/webhook/");
  ASSERT_EQ(g.status, 200);
  EXPECT_TRUE(g.json.at("webhook_url").is_null());
  EXPECT_EQ(g.json.at("webhook_version"), "v3");
  EXPECT_EQ(g.json.at("capture_method"), "both");
  // The secret is kept to tell an ordinary update from a rotation. RandomHex(24) is expected to
  // give 48 characters, two for each unit asked for.
  std::string secret = g.json.at("secret_shared_key");
  EXPECT_EQ(secret.size(), 48u);

  Answer u = Api("PATCH", "/webhook/",
                 R"({"webhook_url":"https://example.com/hook","webhook_version":"v2","data_retention_months":12})");
  ASSERT_EQ(u.status, 200) << u.body;
  EXPECT_EQ(u.json.at("webhook_url"), "https://example.com/hook");
  EXPECT_EQ(u.json.at("webhook_version"), "v2");
  EXPECT_EQ(u.json.at("data_retention_months"), 12);
  // An update that doesn't ask for rotation must leave the secret alone.
  EXPECT_EQ(u.json.at("secret_shared_key"), secret);

  // An explicit null clears a nullable setting, whereas leaving the member out would keep it.
  // Rotation and clearing work in the same request.
  u = Api("PATCH", "/webhook/", R"({"rotate_secret_key":true,"webhook_url":null,"data_retention_months":null})");
  EXPECT_NE(u.json.at("secret_shared_key"), secret);
  EXPECT_TRUE(u.json.at("webhook_url").is_null());
  EXPECT_TRUE(u.json.at("data_retention_months").is_null());
  // Reading the settings again shows that the changes were stored and not merely echoed in the
  // PATCH answer.
  EXPECT_EQ(Api("GET", "/webhook/").json, u.json);

  EXPECT_EQ(Api("PATCH", "/webhook/", R"({"webhook_url":"ftp://x"})").json.at("detail"),
            "webhook_url: must be an http or https URL");
  // 121 is the first value above the allowed range.
  EXPECT_EQ(Api("PATCH", "/webhook/", R"({"data_retention_months":121})").json.at("detail"),
            "data_retention_months: must be between 1 and 120");
  EXPECT_EQ(Api("PATCH", "/webhook/", R"({"webhook_version":"v4"})").json.at("detail"),
            "webhook_version: must be one of v1, v2, v3");
}

}  // namespace
}  // namespace vetra::sandbox
