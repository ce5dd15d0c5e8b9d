// The help document, checked through an independent JSON reader.
#include "cmd/vetra-app/help.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/json.h"
#include "pkg/ipc/frame.h"

namespace vetra::app {
namespace {

using nlohmann::ordered_json;

// One catalogue entry as it should read: parameters as "name:type" in
// document order, "!" marking a required one.
struct EntryRow {
  const char* method;
  const char* plane;
  const char* kind;
  const char* duration;
  // Names stand in byte order, since the catalogue keeps them in a std::map, and are parted by
  // single spaces. An empty string means that the entry must have no "params" member at all.
  const char* params;
};

// Rows are compared with the catalogue by position, so a new method needs its row at the same
// index here, and the totals checked in CatalogueEntriesMatchTheTable and
// PlaneListsKeepCatalogueOrder need to change with it.
const std::vector<EntryRow>& expectedEntries() {
  static const std::vector<EntryRow> rows = {
      {"vetra.signup", "local", "utility", "slow", ""},
      {"vetra.account", "local", "utility", "fast", ""},
      {"vetra.billing_balance", "cloud", "utility", "fast", ""},
      {"vetra.billing_topup", "cloud", "utility", "fast",
       "amount_in_dollars:number! cancel_url:string success_url:string"},
      {"vetra.create_workflow", "cloud", "utility", "med",
       "face_liveness_max_attempts:int face_match_max_attempts:int features:object! is_default:bool "
       "is_desktop_allowed:bool is_white_label_enabled:bool max_retry_attempts:int "
       "retry_window_days:int session_expiration_time:int status:string workflow_label:string"},
      {"vetra.list_workflows", "cloud", "utility", "fast", ""},
      {"vetra.get_workflow", "cloud", "utility", "fast", "workflow_id:string!"},
      {"vetra.update_workflow", "cloud", "utility", "med",
       "features:object is_default:bool status:string workflow_id:string! workflow_label:string"},
      {"vetra.delete_workflow", "cloud", "utility", "fast", "workflow_id:string!"},
      {"vetra.create_session", "cloud", "utility", "med",
       "callback:string callback_method:string contact_details:object expected_details:object "
       "language:string metadata:string portrait_image:string vendor_data:string workflow_id:string!"},
      {"vetra.get_decision", "cloud", "utility", "fast", "session_id:string!"},
      {"vetra.list_sessions", "cloud", "utility", "fast",
       "country:string limit:int offset:int status:string vendor_data:string workflow_id:string"},
      {"vetra.update_session_status", "cloud", "utility", "med",
       "comment:string email_address:string email_language:string new_status:string! "
       "nodes_to_resubmit:object send_email:bool session_id:string!"},
      {"vetra.delete_session", "cloud", "utility", "fast", "session_id:string!"},
      {"vetra.batch_delete_sessions", "cloud", "utility", "med", "delete_all:bool session_numbers:object"},
      {"vetra.share_session", "cloud", "utility", "med", "session_id:string!"},
      {"vetra.import_session", "cloud", "utility", "med",
       "share_token:string! trust_review:bool! vendor_data:string workflow_id:string!"},
      {"vetra.list_reviews", "cloud", "utility", "fast", "session_id:string!"},
      {"vetra.create_review", "cloud", "utility", "med",
       "comment:string new_status:string! session_id:string!"},
      {"vetra.aml", "cloud", "utility", "med",
       "country:string date_of_birth:string entity_type:string full_name:string!"},
      {"vetra.database_validation", "cloud", "utility", "med",
       "date_of_birth:string first_name:string! identification_number:string issuing_state:string! "
       "last_name:string!"},
      {"vetra.email_send", "cloud", "utility", "fast", "email:string!"},
      {"vetra.email_check", "cloud", "utility", "fast", "code:string! email:string!"},
      {"vetra.phone_send", "cloud", "utility", "fast", "channel:string! phone:string!"},
      {"vetra.phone_check", "cloud", "utility", "fast", "code:string! phone:string!"},
      {"vetra.blocklist_add", "cloud", "utility", "med",
       "blocklist_document:bool blocklist_email:bool blocklist_face:bool blocklist_phone:bool "
       "session_id:string!"},
      {"vetra.blocklist_remove", "cloud", "utility", "med",
       "session_id:string! unblock_document:bool unblock_email:bool unblock_face:bool "
       "unblock_phone:bool"},
      {"vetra.blocklist_list", "cloud", "utility", "fast", "item_type:string"},
      {"vetra.create_questionnaire", "cloud", "utility", "med",
       "default_language:string description:string form_elements:object! languages:object "
       "title:string!"},
      {"vetra.list_questionnaires", "cloud", "utility", "fast", ""},
      {"vetra.get_questionnaire", "cloud", "utility", "fast", "questionnaire_id:string!"},
      {"vetra.update_questionnaire", "cloud", "utility", "med",
       "form_elements:object questionnaire_id:string! title:string"},
      {"vetra.delete_questionnaire", "cloud", "utility", "fast", "questionnaire_id:string!"},
      {"vetra.list_users", "cloud", "utility", "fast",
       "country:string limit:int offset:int search:string status:string"},
      {"vetra.get_user", "cloud", "utility", "fast", "vendor_data:string!"},
      {"vetra.update_user", "cloud", "utility", "med",
       "display_name:string metadata:object status:string vendor_data:string!"},
      {"vetra.batch_delete_users", "cloud", "utility", "med", "delete_all:bool vendor_data_list:object"},
      {"vetra.get_webhook", "cloud", "utility", "fast", ""},
      {"vetra.update_webhook", "cloud", "utility", "med",
       "capture_method:string data_retention_months:int rotate_secret_key:bool webhook_url:string "
       "webhook_version:string"},
      {"vetra.help", "local", "meta", "fast", ""},
  };
  return rows;
}

// Calls the handler directly, without a socket or dispatcher. An error answer is recorded as a
// test failure and gives back an empty string, so the caller goes on running.
std::string callHelp(const ipc::Handler& h, const std::string& payload) {
  ipc::Envelope req;
  req.Type = "req";
  req.ReqID = "r1";
  req.Method = "vetra.help";
  req.Payload = payload;
  auto r = h(base::Context::Background(), req);
  EXPECT_TRUE(r.has_value());
  return r ? r->Payload : "";
}

// ordered_json keeps members in the order of the text, which is what lets the tests check member
// order. The plain nlohmann::json type would sort the keys and hide a wrong order.
std::vector<std::string> keysOf(const ordered_json& obj) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : obj.items()) keys.push_back(k);
  return keys;
}

// at() throws when an entry has no "method", so a broken entry ends the test instead of adding an
// empty name.
std::vector<std::string> namesOf(const ordered_json& list) {
  std::vector<std::string> names;
  for (const auto& m : list) names.push_back(m.at("method").get<std::string>());
  return names;
}

// "name:type" or "name:type!" for one parameter description.
std::string paramSignature(const std::string& name, const std::string& desc) {
  // The separator is a space, an em dash and a space. A hyphen or a dash without its spaces does
  // not count and makes the description malformed.
  static const std::string kDash = " \u2014 ";
  size_t dash = desc.find(kDash);
  // Some text must follow the separator: a description that stops right after it is malformed too.
  // The marker returned here can match no row of the table, so the comparison fails and shows
  // which parameter is at fault.
  if (dash == std::string::npos || dash + kDash.size() >= desc.size()) return name + ":<malformed>";
  std::string head = desc.substr(0, dash);
  bool required = false;
  if (head.ends_with(" (required)")) {
    required = true;
    // Cuts the marker off to leave the bare type. For workflow_id, a head of "string (required)"
    // has 17 characters, less 11 for the marker leaves "string", and the result is
    // "workflow_id:string!".
    head.resize(head.size() - std::string(" (required)").size());
  }
  return name + ":" + head + (required ? "!" : "");
}

// Encodes and parses a new document for each test. raw_ holds the exact bytes, for checks on
// escaping and order in the text; doc_ is the parsed form, for checks on structure and values.
class HelpDocumentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The URL ends in a slash on purpose: the document has to show the backend just as it was
    // given, and TopLevelMembersInOrder compares it with the slash in place.
    raw_ = callHelp(helpHandler("1.4.2", "https://api.example.test/v3/"), "{}");
    doc_ = ordered_json::parse(raw_);
  }
  std::string raw_;
  ordered_json doc_;
};

TEST_F(HelpDocumentTest, TopLevelMembersInOrder) {
  EXPECT_EQ(keysOf(doc_), (std::vector<std::string>{"app", "version", "description", "backend", "planes",
                                                     "duration_classes", "pricing", "local_methods",
                                                     "cloud_methods", "methods"}));
  EXPECT_EQ(doc_["app"], "io.calyx.vetra");
  EXPECT_EQ(doc_["version"], "1.4.2");
  EXPECT_EQ(doc_["backend"], "https://api.example.test/v3/");
  EXPECT_TRUE(doc_["description"].get<std::string>().starts_with(
      "Full Vetra identity-verification platform over one HTTPS app \u2014 KYC/ID,"));
  // "cloud" comes first because the planes are held in a sorted map, not because of any order in
  // the source table.
  EXPECT_EQ(keysOf(doc_["planes"]), (std::vector<std::string>{"cloud", "local"}));
  EXPECT_EQ(doc_["planes"]["local"], "runs on THIS host via the local CLI \u2014 free, offline, no account");
  EXPECT_EQ(keysOf(doc_["duration_classes"]), (std::vector<std::string>{"fast", "med", "slow"}));
  // The parser has already undone the escapes, so the text is compared with a plain "<" here.
  // BytesFollowTheWritingRules checks how it looks in the raw bytes.
  EXPECT_EQ(doc_["duration_classes"]["fast"], "<~1s \u2014 status or cheap call");
}

TEST_F(HelpDocumentTest, PricingCarriesTheRateCardInByteOrder) {
  const ordered_json& p = doc_["pricing"];
  // "credit_cost" is missing from this list because the real pricing leaves that map empty, and an
  // empty one is not written. EncodeHelpDocTest covers the case where it is set.
  EXPECT_EQ(keysOf(p), (std::vector<std::string>{"model", "free_credits", "credit_unit", "cloud_rate_card"}));
  // The equality check below would also accept 0.0, as the library compares numbers by value, so
  // the integer type is checked by itself.
  EXPECT_TRUE(p["free_credits"].is_number_integer());
  EXPECT_EQ(p["free_credits"], 0);
  EXPECT_EQ(p["credit_unit"], "USD charged to your Vetra balance (top up via vetra.billing_topup, min $50)");
  std::vector<std::string> keys = keysOf(p["cloud_rate_card"]);
  // Must stop the test on a mismatch, because the lines below index the list up to keys[21], the
  // last of 22.
  ASSERT_EQ(keys.size(), 22u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // Byte order is not number order. A space sorts before the digit 0, so "1 " comes before "10",
  // and the ten keys from 10 to 19 fill places 2 to 11. That puts "2 " at 12, with "20" right
  // behind it.
  EXPECT_EQ(keys[1], "1 \u00b7 Full KYC bundle (ID + passive liveness + face match + device&IP)");
  EXPECT_EQ(keys[2], "10 \u00b7 Proof of address");
  EXPECT_EQ(keys[12], "2 \u00b7 ID verification (OCR + MRZ + authenticity, 4000+ docs / 220+ countries)");
  EXPECT_EQ(keys[13], "20 \u00b7 Wallet screening / KYT");
  EXPECT_EQ(keys[21], "note \u00b7 image APIs (ID scan, liveness, face match, face search, age, PoA)");
  for (const auto& [k, v] : p["cloud_rate_card"].items()) {
    SCOPED_TRACE(k);
    EXPECT_FALSE(v.get<std::string>().empty());
  }
  EXPECT_EQ(p["cloud_rate_card"]["6 \u00b7 Face match 1:1 (selfie \u2194 document)"], "$0.05/check");
}

TEST_F(HelpDocumentTest, CatalogueEntriesMatchTheTable) {
  const auto& rows = expectedEntries();
  const ordered_json& methods = doc_["methods"];
  // Both sizes are settled before the loop, which uses one index for both lists. The fixed 40 also
  // catches an entry dropped from the catalogue and the table together.
  ASSERT_EQ(methods.size(), rows.size());
  ASSERT_EQ(rows.size(), 40u);
  std::map<std::string, int> typeCounts;
  int params = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const EntryRow& want = rows[i];
    const ordered_json& m = methods[i];
    SCOPED_TRACE(want.method);
    EXPECT_EQ(m["method"], want.method);
    EXPECT_EQ(m["plane"], want.plane);
    EXPECT_EQ(m["kind"], want.kind);
    EXPECT_EQ(m["duration"], want.duration);
    EXPECT_FALSE(m["summary"].get<std::string>().empty());
    EXPECT_FALSE(m.contains("cost"));

    // Built in the order in which appendMethod writes, with "params" between "summary" and
    // "duration". vetra.signup, without parameters, gives method, plane, kind, summary, duration;
    // only vetra.help adds a round trip at the end.
    std::vector<std::string> wantKeys = {"method", "plane", "kind", "summary"};
    if (*want.params != '\0') wantKeys.push_back("params");
    wantKeys.push_back("duration");
    if (std::string(want.method) == "vetra.help") wantKeys.push_back("typical_roundtrip");
    EXPECT_EQ(keysOf(m), wantKeys);

    // Rebuilds the row's parameter string from the document. One comparison then covers the names,
    // their order, the types and the required marks.
    std::string sig;
    if (m.contains("params")) {
      for (const auto& [name, desc] : m["params"].items()) {
        std::string one = paramSignature(name, desc.get<std::string>());
        if (!sig.empty()) sig += ' ';
        sig += one;
        // Takes what follows the first colon and drops the mark, so "workflow_id:string!" and
        // "status:string" both count under "string".
        std::string type = one.substr(one.find(':') + 1);
        if (type.ends_with('!')) type.pop_back();
        typeCounts[type]++;
        params++;
      }
    }
    EXPECT_EQ(sig, want.params);
  }
  // The totals cross-check the table: 71 + 17 + 11 + 10 + 1 makes 110. Adding or removing a
  // parameter means changing its row, this sum and the count of its type.
  EXPECT_EQ(params, 110);
  EXPECT_EQ(typeCounts, (std::map<std::string, int>{
                            {"string", 71}, {"bool", 17}, {"object", 11}, {"int", 10}, {"number", 1}}));
}

TEST_F(HelpDocumentTest, PlaneListsKeepCatalogueOrder) {
  std::vector<std::string> all = namesOf(doc_["methods"]);
  std::vector<std::string> local, cloud;
  // Splits the table by the same rule as splitPlanes, keeping row order, to get the expected lists
  // without using the code under test.
  for (const EntryRow& r : expectedEntries()) (std::string(r.plane) == "cloud" ? cloud : local).push_back(r.method);
  // The local names are also written out, so a wrong plane entered in both the catalogue and the
  // table still shows up here. With the 37 cloud methods they make up the 40 entries.
  EXPECT_EQ(namesOf(doc_["local_methods"]),
            (std::vector<std::string>{"vetra.signup", "vetra.account", "vetra.help"}));
  EXPECT_EQ(namesOf(doc_["local_methods"]), local);
  EXPECT_EQ(namesOf(doc_["cloud_methods"]), cloud);
  EXPECT_EQ(cloud.size(), 37u);
  // Each entry appears twice, the same both times.
  for (const auto& list : {doc_["local_methods"], doc_["cloud_methods"]}) {
    for (const auto& m : list) {
      // A name that is not found gives i equal to all.size(), and the assertion below stops the
      // test before that index is used.
      size_t i = std::find(all.begin(), all.end(), m["method"].get<std::string>()) - all.begin();
      ASSERT_LT(i, all.size());
      EXPECT_EQ(m, doc_["methods"][i]);
    }
  }
}

TEST_F(HelpDocumentTest, HelpEntryIsTheMetaEntry) {
  // back() also checks the place: vetra.help has to stay the last entry of the catalogue.
  const ordered_json& help = doc_["methods"].back();
  EXPECT_EQ(help["summary"],
            "This document \u2014 methods grouped by plane (local vs cloud), with params, latency, and cost.");
  EXPECT_EQ(help["typical_roundtrip"], "instant (local, no backend call)");
}

TEST_F(HelpDocumentTest, BytesFollowTheWritingRules) {
  // <, > and & only ever appear escaped; other non-ASCII text stays UTF-8.
  EXPECT_EQ(raw_.find_first_of("<>&"), std::string::npos);
  EXPECT_NE(raw_.find(R"("fast":"\u003c~1s )" "\u2014" R"( status or cheap call")"), std::string::npos);
  EXPECT_NE(raw_.find(R"("13 )" "\u00b7" R"( Device \u0026 IP analysis")"), std::string::npos);
  EXPECT_NE(raw_.find(R"(face match + device\u0026IP)"), std::string::npos);
  for (const char* kept : {"\u2014", "\u2013", "\u00b7", "\u2248", "\u2194"}) {
    SCOPED_TRACE(kept);
    EXPECT_NE(raw_.find(kept), std::string::npos);
  }
  // The doubled backslash makes these the six-character escape sequences, not the characters
  // themselves. Together with the loop above this shows that the characters are there and are
  // written as UTF-8 only.
  for (const char* escaped : {"\\u2014", "\\u2013", "\\u00b7", "\\u2248", "\\u2194"}) {
    EXPECT_EQ(raw_.find(escaped), std::string::npos) << escaped;
  }
  // Not on a line of its own, and far below the frame limit.
  EXPECT_EQ(raw_.find('\n'), std::string::npos);
  EXPECT_LT(raw_.size(), ipc::MaxFrameSize / 10);
  // Checks the sort order in the text itself, without relying on the parser: "10" before "2" in
  // the rate card, and below it "face_" before "features", since a sorts before e.
  EXPECT_LT(raw_.find("\"10 \u00b7 Proof of address\""), raw_.find("\"2 \u00b7 ID verification"));
  EXPECT_LT(raw_.find("\"face_liveness_max_attempts\""), raw_.find("\"features\""));
  // The quotes are part of the search, so these match member names and not the word "cost" in
  // running text, which the summary of vetra.help contains.
  EXPECT_EQ(raw_.find("\"credit_cost\""), std::string::npos);
  EXPECT_EQ(raw_.find("\"cost\""), std::string::npos);
}

TEST(HelpHandlerTest, EveryCallGetsItsOwnCopyOfTheSameBytes) {
  ipc::Handler h = helpHandler("unknown", "https://api.vetra.example/v3");
  std::string first = callHelp(h, "");
  // An empty answer has to end the test here, as the loop below writes to got[0].
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(ordered_json::parse(first)["version"], "unknown");
  // Ties the handler to the two public functions: it must return exactly what they produce, with
  // nothing added or left out.
  EXPECT_EQ(first, encodeHelpDoc(newHelpDoc("unknown", "https://api.vetra.example/v3")));
  // The handler never reads the request, so an empty payload, an empty object, unknown options and
  // null must all get the same answer.
  for (const char* payload : {"", "{}", R"({"verbose":true,"method":"vetra.signup"})", "null"}) {
    SCOPED_TRACE(payload);
    std::string got = callHelp(h, payload);
    EXPECT_EQ(got, first);
    got[0] = 'X';  // a caller that changes its copy changes nobody else's
  }
  // Asks once more after the loop has overwritten the first byte of its copies. Had a copy shared
  // storage with the handler's string, this answer would begin with X.
  EXPECT_EQ(callHelp(h, "{}"), first);
}

TEST(HelpHandlerTest, TheAnswerIsMarkedCompactAndIsCompact) {
  // The encoder sends a payload marked compact without looking at it, so
  // the mark must hold, also for a backend URL that needs escaping.
  ipc::Handler h = helpHandler("1.0.0", "https://api.vetra.example/v3?a=<b>&c=\u2028");
  auto r = h(base::Context::Background(), ipc::Envelope{});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->form(), ipc::PayloadForm::kCompact);
  EXPECT_EQ(json::Compact(r->Payload).value(), r->Payload);
}

TEST(SplitPlanesTest, OnlyTheExactPlaneCloudCountsAsCloud) {
  std::vector<methodDoc> methods;
  // Only the first and last values match exactly. The other five, with different case, a trailing
  // space or no text at all, belong in local, in the order given here.
  for (const char* plane : {"cloud", "Cloud", "local", "", "cloud ", "CLOUD", "cloud"}) {
    methodDoc m;
    // Puts the plane into the name, so the expected lists below show which spelling ended up
    // where.
    m.Method = std::string("m.") + plane;
    m.Plane = plane;
    methods.push_back(m);
  }
  std::vector<methodDoc> local, cloud;
  splitPlanes(methods, local, cloud);
  std::vector<std::string> localNames, cloudNames;
  for (const auto& m : local) localNames.push_back(m.Method);
  for (const auto& m : cloud) cloudNames.push_back(m.Method);
  EXPECT_EQ(cloudNames, (std::vector<std::string>{"m.cloud", "m.cloud"}));
  EXPECT_EQ(localNames, (std::vector<std::string>{"m.Cloud", "m.local", "m.", "m.cloud ", "m.CLOUD"}));
}

TEST(EncodeHelpDocTest, OptionalFieldsAppearOnlyWhenSet) {
  pricingDoc p;
  p.Model = "m";
  // Entered out of order to show that the output is sorted: "a" with -1 comes before "b" with 2.
  // FreeCredits stays 0 and must still be written, while the unset CreditUnit must not.
  p.CreditCost = {{"b", 2}, {"a", -1}};
  methodDoc x;
  x.Method = "x";
  x.Plane = "cloud";
  x.Kind = "k";
  x.Summary = "s";
  x.Duration = "fast";
  // x has none of the optional fields and y gets all of them. Kind and Summary are not set again,
  // so y keeps the values copied from x.
  methodDoc y = x;
  y.Method = "y";
  y.Plane = "local";
  y.Params = {{"z", "int \u2014 z"}, {"a&b", "<"}};
  y.Duration = "slow";
  y.Cost = "1";
  y.Roundtrip = "r";
  helpDoc d;
  d.App = "a";
  d.Description = "d";
  d.Backend = "b";
  d.Pricing = &p;
  d.Methods = {x, y};
  // LocalMethods stays empty although y is local. The encoder writes the three lists as it finds
  // them and does not split them itself, so the expected text has "local_methods":[].
  d.CloudMethods = {d.Methods[0]};
  // Fields that are not optional appear even when unset: the version as an empty string, the
  // planes and the duration classes as {}.
  EXPECT_EQ(encodeHelpDoc(d),
            R"({"app":"a","version":"","description":"d","backend":"b","planes":{},"duration_classes":{},)"
            R"("pricing":{"model":"m","free_credits":0,"credit_cost":{"a":-1,"b":2},"cloud_rate_card":{}},)"
            R"("local_methods":[],"cloud_methods":[{"method":"x","plane":"cloud","kind":"k","summary":"s",)"
            R"("duration":"fast"}],"methods":[{"method":"x","plane":"cloud","kind":"k","summary":"s",)"
            R"("duration":"fast"},{"method":"y","plane":"local","kind":"k","summary":"s",)"
            R"("params":{"a\u0026b":"\u003c","z":"int )" "\u2014" R"( z"},"duration":"slow","cost":"1",)"
            R"("typical_roundtrip":"r"}]})");
}

}  // namespace
}  // namespace vetra::app
