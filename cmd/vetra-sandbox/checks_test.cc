// Credit and the paid standalone checks: AML screening, database
// validation, e-mail and phone codes.
#include <gtest/gtest.h>

#include "cmd/vetra-sandbox/sandbox_testing.h"

namespace vetra::sandbox {
namespace {

using nlohmann::json;
using testing::Answer;
using testing::SandboxTest;

// The amounts expected in these tests rest on a starting credit of $10.00, which BalanceAndTopup
// pins.
class ChecksTest : public SandboxTest {
 protected:
  // Reads the balance through the API, so a charge counts here once a client could see it. A
  // missing balance member throws and fails the test.
  double Balance() { return Api("GET", "/billing/balance/").json.at("balance").get<double>(); }
};

TEST_F(ChecksTest, BalanceAndTopup) {
  Answer b = Api("GET", "/billing/balance/");
  ASSERT_EQ(b.status, 200);
  // Compares the raw text, not parsed JSON, because parsing would lose the two decimals of 10.00
  // and the order of the members.
  EXPECT_EQ(b.body, R"({"balance":10.00,"currency":"USD","auto_refill_enabled":false,"auto_refill_amount":null,)"
                    R"("auto_refill_threshold":null})");

  // One cent below the minimum, so the limit itself is tested; the accepted top-up further down
  // uses exactly 50.
  Answer t = Api("POST", "/billing/top-up/", R"({"amount_in_dollars":49.99})");
  EXPECT_EQ(t.status, 400);
  EXPECT_EQ(t.json.at("detail"), "amount_in_dollars: the minimum top-up is $50");
  EXPECT_EQ(Api("POST", "/billing/top-up/", "{}").json.at("detail"), "amount_in_dollars: this field is required");

  t = Api("POST", "/billing/top-up/", R"({"amount_in_dollars":50,"success_url":"https://example.com/ok"})");
  ASSERT_EQ(t.status, 200) << t.body;
  std::string url = t.json.at("checkout_session_url");
  // The checkout link must lead back to this server, since the test opens it below.
  EXPECT_TRUE(url.starts_with(server_->url() + "/checkout/cs_sandbox_")) << url;
  EXPECT_EQ(t.json.at("status"), "paid");
  // 10.00 of starting credit plus 50. The second check asks the balance endpoint, to show that the
  // amount was stored and not merely reported.
  EXPECT_DOUBLE_EQ(t.json.at("balance").get<double>(), 60.0);
  EXPECT_DOUBLE_EQ(Balance(), 60.0);
  // The client is already bound to the server, so the base URL is cut off and just the path is
  // requested.
  auto page = client_->Get(url.substr(server_->url().size()));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
}

TEST_F(ChecksTest, AmlScreensAgainstTheSampleWatchlist) {
  struct Case {
    std::string body;
    std::string status;
    std::vector<std::string> hits;
  };
  // Names match without regard to case. A date of birth that differs from the listed one clears
  // the hit, while leaving the date out keeps it. The company entry is found when entity_type says
  // company; without that field the same name is approved.
  std::vector<Case> cases = {
      {R"({"full_name":"Elena Sandbox"})", "Approved", {}},
      {R"({"full_name":"viktor SANDBOXOV"})", "Declined", {"sbx-aml-001"}},
      {R"({"full_name":"Viktor Sandboxov","date_of_birth":"1965-03-14"})", "Declined", {"sbx-aml-001"}},
      {R"({"full_name":"Viktor Sandboxov","date_of_birth":"1970-01-01"})", "Approved", {}},
      {R"({"full_name":"Maria Rossi"})", "In Review", {"sbx-aml-002"}},
      {R"({"full_name":"Shellco Example Holdings Ltd"})", "Approved", {}},
      {R"({"full_name":"Shellco Example Holdings Ltd","entity_type":"company"})", "Declined", {"sbx-aml-004"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Answer a = Api("POST", "/aml/", c.body);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json.at("status"), c.status);
    // Comparing the ids as a list pins both which entries hit and their order, and an approved
    // name must give an empty list.
    std::vector<std::string> hits;
    for (const json& h : a.json.at("hits")) hits.push_back(h.at("id"));
    EXPECT_EQ(hits, c.hits);
    EXPECT_EQ(a.json.at("total_hits"), c.hits.size());
  }
  // Asks once more for a name that hits, to look at the details of the hit. This call is paid too
  // and counts as the eighth in the sum below.
  Answer hit = Api("POST", "/aml/", R"({"full_name":"Viktor Sandboxov"})");
  EXPECT_EQ(hit.json.at("hits")[0].at("categories"), json::parse(R"(["sanctions","pep"])"));
  EXPECT_DOUBLE_EQ(hit.json.at("hits")[0].at("match_score").get<double>(), 1.0);
  // Eight paid screenings at $0.20.
  EXPECT_DOUBLE_EQ(Balance(), 8.40);

  // A day-first date is refused with a message and not reinterpreted.
  EXPECT_EQ(Api("POST", "/aml/", R"({"full_name":"A","date_of_birth":"14/03/1965"})").json.at("detail"),
            "date_of_birth: expected YYYY-MM-DD");
  EXPECT_EQ(Api("POST", "/aml/", R"({"full_name":"A","entity_type":"trust"})").json.at("detail"),
            "entity_type: must be one of person, company");
}

TEST_F(ChecksTest, DatabaseValidationMatchesTheSampleRegistry) {
  struct Case {
    std::string body;
    std::string match;
    std::string status;
  };
  // Fields that are left out do not lower the result: the second row sends neither number nor date
  // and is still a full match. One wrong name beside matching fields gives a partial match. The
  // last row repeats the third with another state, and there nothing matches.
  std::vector<Case> cases = {
      {R"({"issuing_state":"ESP","identification_number":"99999999R","first_name":"Carmen","last_name":"Espanola Espanola","date_of_birth":"1980-01-01"})",
       "full_match", "Approved"},
      {R"({"issuing_state":"ESP","first_name":"carmen","last_name":"espanola espanola"})", "full_match", "Approved"},
      {R"({"issuing_state":"ESP","identification_number":"99999999R","first_name":"Carmen","last_name":"Lopez"})",
       "partial_match", "In Review"},
      {R"({"issuing_state":"USA","identification_number":"99999999R","first_name":"Carmen","last_name":"Lopez"})",
       "no_match", "Declined"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Answer a = Api("POST", "/database-validation/", c.body);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json.at("match_type"), c.match);
    EXPECT_EQ(a.json.at("status"), c.status);
  }
  Answer partial = Api("POST", "/database-validation/",
                       R"({"issuing_state":"ESP","identification_number":"99999999R","first_name":"Carmen","last_name":"Lopez"})");
  // The date was not sent, so it reads "not_checked", which is distinct from the "no_match" of the
  // wrong last name. Both sides are parsed, so member order does not matter here.
  EXPECT_EQ(partial.json.at("fields"),
            json::parse(R"({"first_name":"match","last_name":"no_match","date_of_birth":"not_checked","identification_number":"match"})"));
  EXPECT_EQ(Api("POST", "/database-validation/", R"({"first_name":"a","last_name":"b"})").json.at("detail"),
            "issuing_state: this field is required");
}

TEST_F(ChecksTest, EmailCodesTakeTheSandboxCode) {
  // Even the right code fails before one has been sent, and the answer is a 200 whose status
  // member carries the outcome.
  Answer r = Api("POST", "/email/check/", R"({"email":"ana@example.com","code":"123456"})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json.at("status"), "Expired or Not Found");

  r = Api("POST", "/email/send/", R"({"email":"ana@example.com"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json.at("status"), "Success");
  r = Api("POST", "/email/check/", R"({"email":"ana@example.com","code":"000000"})");
  EXPECT_EQ(r.json.at("status"), "Declined");
  // Three tries less the one just used leaves 2.
  EXPECT_EQ(r.json.at("message"), "wrong code; 2 tries left");
  r = Api("POST", "/email/check/", R"({"email":"ana@example.com","code":"123456"})");
  EXPECT_EQ(r.json.at("status"), "Approved");
  // Sending and the wrong try cost nothing; the approved check takes $0.03 from $10.00.
  EXPECT_DOUBLE_EQ(Balance(), 9.97);
  // A code is used once.
  EXPECT_EQ(Api("POST", "/email/check/", R"({"email":"ana@example.com","code":"123456"})").json.at("status"),
            "Expired or Not Found");

  Api("POST", "/email/send/", R"({"email":"bo@example.com"})");
  // Only the answer to the third wrong try is kept in r. That try drops the pending code, so the
  // right code is refused afterwards.
  for (int i = 0; i < 3; ++i) r = Api("POST", "/email/check/", R"({"email":"bo@example.com","code":"1"})");
  EXPECT_EQ(r.json.at("message"), "wrong code; no tries left, send a new code");
  EXPECT_EQ(Api("POST", "/email/check/", R"({"email":"bo@example.com","code":"123456"})").json.at("status"),
            "Expired or Not Found");

  EXPECT_EQ(Api("POST", "/email/send/", R"({"email":"not-an-address"})").json.at("detail"),
            "email: not a valid e-mail address");
}

TEST_F(ChecksTest, PhoneCodesTakeTheSandboxCode) {
  Answer r = Api("POST", "/phone/send/", R"({"phone":"+14155550123","channel":"whatsapp"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json.at("channel"), "whatsapp");
  r = Api("POST", "/phone/check/", R"({"phone":"+14155550123","code":"123456"})");
  EXPECT_EQ(r.json.at("status"), "Approved");

  struct Case {
    std::string body, detail;
  };
  // The bad number lacks just the plus sign, which the format requires.
  std::vector<Case> cases = {
      {R"({"phone":"+14155550123"})", "channel: this field is required"},
      {R"({"phone":"+14155550123","channel":"pigeon"})", "channel: must be one of sms, whatsapp, telegram"},
      {R"({"phone":"4155550123","channel":"sms"})", "phone: expected E.164 format, such as +14155550123"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Answer a = Api("POST", "/phone/send/", c.body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.json.at("detail"), c.detail);
  }
}

TEST_F(ChecksTest, PaidChecksStopWhenTheCreditRunsOut) {
  // 50 screenings at $0.20 use up the $10.00 exactly, so the last of them is still covered and the
  // next one is the first to be refused.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(Api("POST", "/aml/", R"({"full_name":"A B"})").status, 200);
  Answer a = Api("POST", "/aml/", R"({"full_name":"A B"})");
  EXPECT_EQ(a.status, 402);
  EXPECT_EQ(a.json.at("detail"),
            "insufficient credit: the balance is $0.00 and this check costs $0.20; top up with vetra.billing_topup");
  ASSERT_EQ(Api("POST", "/billing/top-up/", R"({"amount_in_dollars":50})").status, 200);
  // A 402 does not block the account: the same request succeeds once there is credit again.
  EXPECT_EQ(Api("POST", "/aml/", R"({"full_name":"A B"})").status, 200);
}

}  // namespace
}  // namespace vetra::sandbox
