/*
 * Drives the sandbox's workflow endpoints over Api and compares the status, raw body and parsed
 * JSON of each Answer. One test follows two workflows from creation to deletion, one posts a table
 * of bodies that must be refused, and one fills an account to its limit. The expected default mark
 * and list count hold only if a test starts with no workflows.
 */
#include <gtest/gtest.h>

#include "cmd/vetra-sandbox/sandbox_testing.h"

namespace vetra::sandbox {
namespace {

using testing::Answer;
using testing::SandboxTest;
using nlohmann::json;

class WorkflowsTest : public SandboxTest {};

TEST_F(WorkflowsTest, CreateGetListUpdateDelete) {
  Answer created = Api("POST", "/workflows/",
                       R"({"features":[{"feature":"OCR"},{"feature":"LIVENESS","config":{"face_liveness_method":"ACTIVE_3D"}},)"
                       R"({"feature":"FACE_MATCH"}],"workflow_label":"KYC","retry_window_days":null})");
  ASSERT_EQ(created.status, 201) << created.body;
  // Kept whole, so that the later GET can be compared with the creation answer field for field.
  json w = created.json;
  std::string id = w.at("uuid");
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(w.at("workflow_label"), "KYC");
  EXPECT_EQ(w.at("status"), "published");
  EXPECT_EQ(w.at("is_default"), true);  // the account's first workflow
  EXPECT_EQ(w.at("features").size(), 3u);
  EXPECT_EQ(w.at("features")[1].at("config").at("face_liveness_method"), "ACTIVE_3D");
  // The prices have no exact binary form, so their sum is compared with a tolerance of a few
  // rounding steps.
  EXPECT_DOUBLE_EQ(w.at("total_price").get<double>(), 0.35);  // OCR 0.15, active liveness 0.15, face match 0.05
  EXPECT_TRUE(w.at("retry_window_days").is_null());
  // The request left this out, so the value is the default.
  EXPECT_EQ(w.at("session_expiration_time"), 604800);

  Answer got = Api("GET", "/workflows/" + id + "/");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.json, w);

  std::string second = NewWorkflow(R"([{"feature":"AML"}])");
  Answer updated = Api("PATCH", "/workflows/" + second + "/", R"({"is_default":true,"status":"draft"})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(updated.json.at("is_default"), true);
  EXPECT_EQ(updated.json.at("status"), "draft");
  // A PATCH that names other fields must leave the features as they were created.
  EXPECT_EQ(updated.json.at("features"), json::parse(R"([{"feature":"AML"}])"));

  Answer list = Api("GET", "/workflows/");
  ASSERT_EQ(list.status, 200);
  // Checked first because the lines below index into the results. The older workflow stays first
  // even after losing the default mark.
  ASSERT_EQ(list.json.at("count"), 2);
  EXPECT_EQ(list.json.at("results")[0].at("uuid"), id);
  EXPECT_EQ(list.json.at("results")[0].at("is_default"), false);  // the mark moved

  Answer deleted = Api("DELETE", "/workflows/" + id + "/");
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  EXPECT_EQ(Api("GET", "/workflows/" + id + "/").body, R"({"detail":"Workflow not found."})");
  EXPECT_EQ(Api("DELETE", "/workflows/" + id + "/").status, 404);
  EXPECT_EQ(Api("PATCH", "/workflows/" + id + "/", "{}").status, 404);
}

TEST_F(WorkflowsTest, RefusesBadFeaturesAndSettings) {
  struct Case {
    std::string body;
    std::string detail;
  };
  // Positions in the messages count from zero: the valid OCR entry passes, so the bad NFC config
  // is reported at features[1]. The label has 51 digits, one over the limit.
  std::vector<Case> cases = {
      {R"({"features":[]})", "features: at least one feature is required"},
      {R"({"features":"OCR"})", "features: expected an array"},
      {R"({"features":["OCR"]})", "features[0]: expected an object"},
      {R"({"features":[{"feature":"SELFIE"}]})", "features[0].feature: unknown feature \"SELFIE\""},
      {R"({"features":[{"config":{}}]})", "features[0].feature: this field is required"},
      {R"({"features":[{"feature":"OCR","cfg":{}}]})", "features[0]: unknown field \"cfg\""},
      {R"({"features":[{"feature":"OCR"},{"feature":"NFC","config":[]}]})", "features[1].config: expected an object"},
      {R"({"features":[{"feature":"OCR"}],"face_match_max_attempts":4})",
       "face_match_max_attempts: must be between 1 and 3"},
      {R"({"features":[{"feature":"OCR"}],"session_expiration_time":60})",
       "session_expiration_time: must be between 3600 and 2419200"},
      {R"({"features":[{"feature":"OCR"}],"status":"live"})", "status: must be one of draft, published"},
      {R"({"features":[{"feature":"OCR"}],"workflow_label":"123456789012345678901234567890123456789012345678901"})",
       "workflow_label: at most 50 characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Answer a = Api("POST", "/workflows/", c.body);
    EXPECT_EQ(a.status, 400);
    // Comparing the whole object also refuses extra keys beside the detail.
    EXPECT_EQ(a.json, json({{"detail", c.detail}}));
  }
  // An update must apply the same feature rule as a creation.
  std::string id = NewWorkflow();
  Answer a = Api("PATCH", "/workflows/" + id + "/", R"({"features":[]})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.json.at("detail"), "features: at least one feature is required");
}

TEST_F(WorkflowsTest, AnAccountHoldsAtMostFiftyWorkflows) {
  for (int i = 0; i < 50; ++i) NewWorkflow(R"([{"feature":"OCR"}])");
  // This body is valid, so only the count can refuse it.
  Answer a = Api("POST", "/workflows/", R"({"features":[{"feature":"OCR"}]})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.json.at("detail"), "at most 50 workflows per account");
}

}  // namespace
}  // namespace vetra::sandbox
