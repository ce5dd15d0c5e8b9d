// Hosted verification sessions: create, read the decision, list, delete.
#include <algorithm>
#include <charconv>

#include "cmd/vetra-sandbox/body.h"
#include "cmd/vetra-sandbox/handlers.h"
#include "cmd/vetra-sandbox/listing.h"
#include "cmd/vetra-sandbox/sessions.h"
#include "cmd/vetra-sandbox/values.h"

namespace vetra::sandbox {
namespace {

// These rules run before the workflow lookup, so a malformed member is reported even when the
// workflow is unknown too.
constexpr Rule kCreateRules[] = {
    {.name = "callback", .type = Type::kString},
    {.name = "callback_method", .type = Type::kString, .choices = "initiator|completer|both"},
    {.name = "contact_details", .type = Type::kObject},
    {.name = "expected_details", .type = Type::kObject},
    {.name = "language", .type = Type::kString, .maxLength = 5},
    {.name = "metadata", .type = Type::kAny},
    {.name = "portrait_image", .type = Type::kString, .maxLength = 1400000},
    {.name = "vendor_data", .type = Type::kString, .maxLength = 256},
    {.name = "workflow_id", .type = Type::kString, .required = true},
};

constexpr Rule kBatchDeleteRules[] = {
    {.name = "delete_all", .type = Type::kBool},
    {.name = "session_numbers", .type = Type::kArray},
};

// Covers more statuses than a request can set, since a list may be filtered by states such as Not
// Started or Expired.
const Rule kStatusFilter{.name = "status",
                         .type = Type::kString,
                         .choices = "Not Started|In Progress|In Review|Approved|Declined|Abandoned|Expired|Resubmitted"};

// Must run while the session still exists, because the token to withdraw is read from it. A
// session that was not shared has an empty token and nothing to remove.
void Forget(State& st, const Session& s) {
  if (!s.shareToken.empty()) st.shares.erase(s.shareToken);
}

}  // namespace

// Everything that can be refused is checked before AddSession, so a failed request uses up no
// session number and leaves no half-filled session.
Reply CreateSession(State&, Account& a, const Call& call) {
  auto body = ParseBody(call.body, kCreateRules);
  if (!body) return Fail(400, body.error().text());
  std::string workflowId = body->text("workflow_id");
  Workflow* w = a.findWorkflow(workflowId);
  if (!w) return Fail(400, "workflow_id: no workflow with this id");
  if (w->status == "draft") return Fail(400, "workflow_id: the workflow is a draft; publish it first");
  // The session gets its own copy, so later edits to the workflow do not change which checks it
  // completes with.
  std::string features = w->features;
  std::string callback = body->text("callback");
  if (!callback.empty() && callback.rfind("http://", 0) != 0 && callback.rfind("https://", 0) != 0)
    return Fail(400, "callback: must be an http or https URL");

  Session& s = AddSession(a, call.now);
  s.workflowId = workflowId;
  s.features = features;
  s.vendorData = body->text("vendor_data");
  s.callback = callback;
  s.callbackMethod = body->text("callback_method");
  s.language = body->text("language");
  // raw keeps the JSON text as sent, which DecisionJson can later print without parsing it.
  s.metadata = body->raw("metadata");
  s.contactDetails = body->raw("contact_details");
  s.expectedDetails = body->raw("expected_details");
  if (!s.expectedDetails.empty()) {
    // id_country wins over nationality: with MEX and ESP the country is MEX. With neither, it
    // stays empty and is shown as null.
    auto country = TextMember(s.expectedDetails, "id_country");
    if (!country) country = TextMember(s.expectedDetails, "nationality");
    if (country) s.country = *country;
  }
  std::string displayName;
  if (!s.expectedDetails.empty()) {
    auto first = TextMember(s.expectedDetails, "first_name");
    auto last = TextMember(s.expectedDetails, "last_name");
    // With just one of the two names the display name stays empty.
    if (first && last) displayName = *first + " " + *last;
  }
  TouchUser(a, s.vendorData, displayName, call.now);
  return Json(201, SessionSummaryJson(call.baseUrl, s));
}

Reply GetDecision(State&, Account& a, const Call& call) {
  Session* s = a.findSession(call.args[0]);
  if (!s) return SessionNotFound();
  return Json(200, DecisionJson(call.baseUrl, *s));
}

// Filters combine with "and", and an absent or empty one matches everything. Only status is
// checked against a set of values; an unknown country or workflow simply gives an empty list.
Reply ListSessions(State&, Account& a, const Call& call) {
  auto page = ReadPage(call, 20, 1000);
  if (!page) return Fail(400, page.error().text());
  std::string status = QueryValue(call, "status");
  if (!status.empty())
    if (auto ok = CheckQueryValue(kStatusFilter, status); !ok) return Fail(400, ok.error().text());
  std::string country = QueryValue(call, "country");
  std::string vendorData = QueryValue(call, "vendor_data");
  std::string workflowId = QueryValue(call, "workflow_id");

  // Pointers are enough here, as no session is added or erased before the reply is built.
  std::vector<const Session*> hits;
  // Newest first, as the console shows them.
  for (auto it = a.sessions.rbegin(); it != a.sessions.rend(); ++it) {
    if (!status.empty() && it->status != status) continue;
    if (!country.empty() && it->country != country) continue;
    if (!vendorData.empty() && it->vendorData != vendorData) continue;
    if (!workflowId.empty() && it->workflowId != workflowId) continue;
    hits.push_back(&*it);
  }
  std::vector<std::string> items;
  // Paging comes after filtering, so the count covers all matches. With 3 hits, limit 2 and offset
  // 2, the loop starts at index 2 and returns one item with a count of 3; an offset past the end
  // returns none.
  for (size_t i = page->offset; i < hits.size() && items.size() < static_cast<size_t>(page->limit); ++i)
    items.push_back(SessionSummaryJson(call.baseUrl, *hits[i]));
  return Json(200, PageJson(call, hits.size(), *page, items));
}

Reply DeleteSession(State& st, Account& a, const Call& call) {
  Session* s = a.findSession(call.args[0]);
  if (!s) return SessionNotFound();
  // Before the erase, which ends the life of what s points to.
  Forget(st, *s);
  std::erase_if(a.sessions, [&](const Session& x) { return x.id == call.args[0]; });
  return NoContent();
}

// The whole number list is parsed before anything is deleted, so one bad element refuses the
// request with nothing removed. delete_all takes precedence over the numbers, but they must still
// be valid.
Reply BatchDeleteSessions(State& st, Account& a, const Call& call) {
  auto body = ParseBody(call.body, kBatchDeleteRules);
  if (!body) return Fail(400, body.error().text());
  bool all = body->flag("delete_all");
  std::vector<int64_t> numbers;
  if (body->has("session_numbers")) {
    for (std::string_view e : ArrayElements(body->raw("session_numbers"))) {
      int64_t n = 0;
      auto [end, ec] = std::from_chars(e.data(), e.data() + e.size(), n);
      // The number must fill the whole element: 2.5 stops at the point and "2" fails at its quote,
      // so both are refused.
      if (ec != std::errc() || end != e.data() + e.size())
        return Fail(400, "session_numbers: expected an array of integers");
      numbers.push_back(n);
    }
  }
  if (!all && numbers.empty()) return Fail(400, "session_numbers or delete_all is required");
  size_t before = a.sessions.size();
  // The predicate also withdraws the share of each session it drops, while that session can still
  // be read.
  std::erase_if(a.sessions, [&](const Session& s) {
    bool gone = all || std::find(numbers.begin(), numbers.end(), s.number) != numbers.end();
    if (gone) Forget(st, s);
    return gone;
  });
  std::string out;
  // Counting by the difference in size means unknown or repeated numbers add nothing: [2,2,99]
  // with only 2 present gives 1.
  json::ObjectWriter(out).Int("deleted_count", static_cast<int64_t>(before - a.sessions.size())).Close();
  return Json(200, std::move(out));
}

}  // namespace vetra::sandbox
