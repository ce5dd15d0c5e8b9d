/*
 * Turns stored sessions and reviews into JSON and makes the changes to them that several handlers
 * share. A session starts in AddSession, and its status then moves through ChangeStatus, which
 * also appends the review that DecisionJson later prints. CompleteSession fills the check lists
 * first and ends with the same ChangeStatus call. Session numbers and review ids come from
 * counters on the account, so the functions that draw on them need the account as well as the
 * session.
 */
#include <map>

#include "cmd/vetra-sandbox/features.h"
#include "cmd/vetra-sandbox/listing.h"
#include "cmd/vetra-sandbox/samples.h"
#include "cmd/vetra-sandbox/sessions.h"
#include "cmd/vetra-sandbox/values.h"

namespace vetra::sandbox {

// The base is joined as it is, so it must not end in a slash.
std::string SessionUrl(std::string_view baseUrl, const Session& s) {
  return std::string(baseUrl) + "/verify/" + s.token;
}

namespace {

// Writes the members that the summary and the decision have in common and leaves the object open:
// the caller adds its own and must call Close.
void SummaryFields(json::ObjectWriter& w, std::string_view baseUrl, const Session& s) {
  w.String("session_id", s.id);
  w.Int("session_number", s.number);
  w.String("session_token", s.token);
  w.String("url", SessionUrl(baseUrl, s));
  w.String("status", s.status);
  w.String("workflow_id", s.workflowId);
  StringOrNull(w, "vendor_data", s.vendorData);
  StringOrNull(w, "country", s.country);
  w.String("created_at", IsoTime(s.createdAt));
}

}  // namespace

std::string SessionSummaryJson(std::string_view baseUrl, const Session& s) {
  std::string out;
  json::ObjectWriter w(out);
  SummaryFields(w, baseUrl, s);
  w.Close();
  return out;
}

std::string ReviewJson(const Review& r) {
  std::string out;
  json::ObjectWriter w(out);
  w.Int("id", r.id);
  StringOrNull(w, "previous_status", r.previousStatus);
  w.String("new_status", r.newStatus);
  StringOrNull(w, "comment", r.comment);
  w.String("source", r.source);
  w.String("created_at", IsoTime(r.createdAt));
  w.Close();
  return out;
}

std::string DecisionJson(std::string_view baseUrl, const Session& s) {
  std::string out;
  json::ObjectWriter w(out);
  SummaryFields(w, baseUrl, s);
  std::vector<std::string> codes;
  for (const std::string& c : FeatureCodes(s.features)) codes.push_back(json::Quote(c));
  // Member writes the key and gives back the output to append to, so what is appended must already
  // be valid JSON. That is why the codes were quoted above.
  w.Member("features") += JsonArray(codes);
  StringOrNull(w, "callback", s.callback);
  StringOrNull(w, "callback_method", s.callbackMethod);
  StringOrNull(w, "language", s.language);
  RawOrNull(w, "metadata", s.metadata);
  RawOrNull(w, "contact_details", s.contactDetails);
  RawOrNull(w, "expected_details", s.expectedDetails);
  if (s.completedAt)
    w.String("completed_at", IsoTime(s.completedAt));
  else
    Null(w, "completed_at");
  // Going through the fixed set of lists rather than s.checks keeps each key in the reply, with []
  // where the session has no result.
  for (std::string_view list : DecisionLists()) {
    auto it = s.checks.find(std::string(list));
    w.Member(list) += it == s.checks.end() ? "[]" : it->second;
  }
  std::vector<std::string> reviews;
  for (const Review& r : s.reviews) reviews.push_back(ReviewJson(r));
  w.Member("reviews") += JsonArray(reviews);
  w.Close();
  return out;
}

Review& ChangeStatus(Account& a, Session& s, std::string_view newStatus, std::string_view comment,
                     std::string_view source, int64_t now) {
  Review r;
  // The counter belongs to the account, so ids do not restart at 1 for each session.
  r.id = a.nextId++;
  // Must be read before s.status is overwritten below.
  r.previousStatus = s.status;
  r.newStatus = newStatus;
  r.comment = comment;
  r.source = source;
  r.createdAt = now;
  s.status = newStatus;
  s.reviews.push_back(std::move(r));
  return s.reviews.back();
}

// Features and codes are paired by position. With OCR, LIVENESS and AML, Declined fails OCR, while
// In Review holds up AML.
void CompleteSession(Account& a, Session& s, std::string_view outcome, int64_t now) {
  Person person = PersonOf(s.expectedDetails, s.contactDetails);
  auto items = ArrayElements(s.features);
  auto codes = FeatureCodes(s.features);
  std::map<std::string, std::vector<std::string>> lists;
  for (size_t i = 0; i < codes.size() && i < items.size(); ++i) {
    // A declined session fails on its first check, one sent to review on
    // its last; every other check passes.
    std::string_view status = "Approved";
    if (outcome == "Declined" && i == 0) status = "Declined";
    if (outcome == "In Review" && i + 1 == codes.size()) status = "In Review";
    CheckResult r = SampleCheck(codes[i], items[i], status, person);
    // Features whose results belong to the same list are gathered there in feature order.
    lists[r.list].push_back(r.entry);
  }
  // Completing a session again replaces the earlier results instead of adding to them.
  s.checks.clear();
  for (const auto& [name, entries] : lists) s.checks[name] = JsonArray(entries);
  s.completedAt = now;
  ChangeStatus(a, s, outcome, "completed in the sandbox's hosted flow", "hosted_page", now);
}

// The number is used up even if the session is later deleted, so numbers can have gaps. The
// reference is good until sessions are next added or erased, which may move them.
Session& AddSession(Account& a, int64_t now) {
  Session s;
  s.id = NewUuid();
  s.number = a.nextSessionNumber++;
  s.token = RandomHex(8);
  s.createdAt = now;
  a.sessions.push_back(std::move(s));
  return a.sessions.back();
}

void TouchUser(Account& a, std::string_view vendorData, std::string_view displayName, int64_t now) {
  if (vendorData.empty()) return;
  auto [it, inserted] = a.users.try_emplace(std::string(vendorData));
  // An existing user is left alone: a display name sent with a later session does not replace the
  // first one, even an empty one.
  if (!inserted) return;
  it->second.vendorData = vendorData;
  it->second.displayName = displayName;
  it->second.createdAt = now;
}

Reply SessionNotFound() { return Fail(404, "Session not found."); }

}  // namespace vetra::sandbox
