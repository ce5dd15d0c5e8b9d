// Sharing a finished session with a partner account, and importing one.
#include "cmd/vetra-sandbox/body.h"
#include "cmd/vetra-sandbox/handlers.h"
#include "cmd/vetra-sandbox/sessions.h"

namespace vetra::sandbox {
namespace {

// trust_review is required, so the importer has to choose between keeping the original status and
// starting in In Review.
constexpr Rule kImportRules[] = {
    {.name = "share_token", .type = Type::kString, .required = true},
    {.name = "trust_review", .type = Type::kBool, .required = true},
    {.name = "vendor_data", .type = Type::kString, .maxLength = 256},
    {.name = "workflow_id", .type = Type::kString, .required = true},
};

// In Review does not count as finished, even though CompleteSession sets completedAt for that
// outcome too.
bool Finished(const Session& s) { return s.status == "Approved" || s.status == "Declined"; }

}  // namespace

Reply ShareSession(State& st, Account& a, const Call& call) {
  Session* s = a.findSession(call.args[0]);
  if (!s) return SessionNotFound();
  auto body = ParseBody(call.body, {});
  if (!body) return Fail(400, body.error().text());
  if (!Finished(*s)) return Fail(400, "only finished sessions can be shared (this one is " + s->status + ")");
  // The token is made on the first call and kept on the session, so sharing again returns the same
  // one and adds no second entry to the shares.
  if (s->shareToken.empty()) {
    s->shareToken = "shr_" + RandomHex(16);
    // The entry holds the account's key and the session's id rather than a pointer, since sessions
    // can move in storage. ImportSession looks both up again.
    st.shares[s->shareToken] = {a.apiKey, s->id};
  }
  std::string out;
  json::ObjectWriter w(out);
  w.String("session_id", s->id);
  w.String("share_token", s->shareToken);
  w.Close();
  return Json(200, std::move(out));
}

// The token is looked up across accounts, but workflow_id must belong to the importing account.
// Nothing is added until both are found.
Reply ImportSession(State& st, Account& a, const Call& call) {
  auto body = ParseBody(call.body, kImportRules);
  if (!body) return Fail(400, body.error().text());
  auto ref = st.shares.find(body->text("share_token"));
  if (ref == st.shares.end()) return Fail(400, "share_token: no shared session with this token");
  std::string workflowId = body->text("workflow_id");
  if (!a.findWorkflow(workflowId)) return Fail(400, "workflow_id: no workflow with this id");
  // Deleting a session withdraws its share, so the origin is there; copy it
  // before adding to the account: when a session is imported into its own
  // account, adding may move the original.
  const Session* found = st.accounts.at(ref->second.apiKey).findSession(ref->second.sessionId);
  if (!found) return Fail(400, "share_token: no shared session with this token");
  Session origin = *found;

  Session& s = AddSession(a, call.now);
  s.workflowId = workflowId;
  // Features come from the original, not from the workflow named in the request, so they match the
  // copied checks.
  s.features = origin.features;
  // A vendor_data in the request replaces the original's; without one the original's is kept.
  s.vendorData = body->has("vendor_data") ? body->text("vendor_data") : origin.vendorData;
  s.contactDetails = origin.contactDetails;
  s.expectedDetails = origin.expectedDetails;
  s.metadata = origin.metadata;
  s.country = origin.country;
  s.checks = origin.checks;
  s.completedAt = origin.completedAt;
  // Set before ChangeStatus so that the review records the original status as the previous one. An
  // untrusted import of an Approved session then reads Approved to In Review, a trusted one
  // Approved to Approved.
  s.status = origin.status;
  bool trust = body->flag("trust_review");
  ChangeStatus(a, s, trust ? origin.status : "In Review", "imported from a shared session", "import", call.now);
  TouchUser(a, s.vendorData, "", call.now);
  return Json(201, SessionSummaryJson(call.baseUrl, s));
}

}  // namespace vetra::sandbox
