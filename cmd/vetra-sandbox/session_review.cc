// The review side of a session: status overrides and review notes.
#include "cmd/vetra-sandbox/body.h"
#include "cmd/vetra-sandbox/handlers.h"
#include "cmd/vetra-sandbox/listing.h"
#include "cmd/vetra-sandbox/sessions.h"
#include "cmd/vetra-sandbox/values.h"

namespace vetra::sandbox {
namespace {

// The array must not be empty for a resubmission, but that depends on new_status, so the handler
// checks it by hand. In Review is not a choice here; a session gets that status through
// kReviewRules.
constexpr Rule kUpdateStatusRules[] = {
    {.name = "comment", .type = Type::kString},
    {.name = "email_address", .type = Type::kString},
    {.name = "email_language", .type = Type::kString, .maxLength = 5},
    {.name = "new_status", .type = Type::kString, .required = true, .choices = "Approved|Declined|Resubmitted"},
    {.name = "nodes_to_resubmit", .type = Type::kArray},
    {.name = "send_email", .type = Type::kBool},
};

constexpr Rule kReviewRules[] = {
    {.name = "comment", .type = Type::kString},
    {.name = "new_status", .type = Type::kString, .required = true, .choices = "Approved|Declined|In Review"},
};

}  // namespace

// All checks come before ChangeStatus, so a refused request leaves the status, the reviews and the
// account's id counter as they were.
Reply UpdateSessionStatus(State&, Account& a, const Call& call) {
  Session* s = a.findSession(call.args[0]);
  if (!s) return SessionNotFound();
  auto body = ParseBody(call.body, kUpdateStatusRules);
  if (!body) return Fail(400, body.error().text());
  std::string next = body->text("new_status");
  if (next == "Resubmitted") {
    // Not Started and Approved are among the statuses refused here, and so is Resubmitted itself:
    // a second resubmission in a row fails until the status has moved on.
    if (s->status != "Declined" && s->status != "In Review" && s->status != "Abandoned")
      return Fail(400, "new_status: a session can be resubmitted only from Declined, In Review or Abandoned (it is " +
                           s->status + ")");
    // Both a missing member and an empty array [] are refused.
    if (!body->has("nodes_to_resubmit") || ArrayElements(body->raw("nodes_to_resubmit")).empty())
      return Fail(400, "nodes_to_resubmit: required when new_status is Resubmitted");
  }
  bool sendEmail = body->flag("send_email");
  if (sendEmail && body->text("email_address").empty())
    return Fail(400, "email_address: required when send_email is true");
  // Copied now because ChangeStatus overwrites s->status, and the reply reports both values.
  std::string previous = s->status;
  ChangeStatus(a, *s, next, body->text("comment"), "status_update", call.now);
  // Zero makes DecisionJson print completed_at as null again. The check lists stay until
  // CompleteSession replaces them.
  if (next == "Resubmitted") s->completedAt = 0;
  std::string out;
  json::ObjectWriter w(out);
  w.String("session_id", s->id);
  w.String("previous_status", previous);
  w.String("status", s->status);
  w.Bool("email_sent", sendEmail);
  w.Close();
  return Json(200, std::move(out));
}

// Reviews come out in the order ChangeStatus appended them, oldest first.
Reply ListReviews(State&, Account& a, const Call& call) {
  Session* s = a.findSession(call.args[0]);
  if (!s) return SessionNotFound();
  std::vector<std::string> items;
  for (const Review& r : s->reviews) items.push_back(ReviewJson(r));
  return Json(200, ListJson(items));
}

// Adding a review is itself a status change: ChangeStatus sets the session's status and returns
// the stored record, which becomes the reply. The current status is not checked, so even a Not
// Started session can be reviewed.
Reply CreateReview(State&, Account& a, const Call& call) {
  Session* s = a.findSession(call.args[0]);
  if (!s) return SessionNotFound();
  auto body = ParseBody(call.body, kReviewRules);
  if (!body) return Fail(400, body.error().text());
  const Review& r = ChangeStatus(a, *s, body->text("new_status"), body->text("comment"), "api", call.now);
  return Json(201, ReviewJson(r));
}

}  // namespace vetra::sandbox
