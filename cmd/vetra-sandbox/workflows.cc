// Workflows: the templates that say which checks a session runs.
#include "cmd/vetra-sandbox/body.h"
#include "cmd/vetra-sandbox/features.h"
#include "cmd/vetra-sandbox/handlers.h"
#include "cmd/vetra-sandbox/listing.h"

namespace vetra::sandbox {
namespace {

// The error text in CreateWorkflow spells out this number, so the two must change together.
constexpr size_t kMaxWorkflows = 50;

// The field set of a workflow; create requires features, update requires
// nothing.
constexpr Rule kCreateRules[] = {
    {.name = "face_liveness_max_attempts", .type = Type::kInt, .min = 1, .max = 3},
    {.name = "face_match_max_attempts", .type = Type::kInt, .min = 1, .max = 3},
    {.name = "features", .type = Type::kArray, .required = true},
    {.name = "is_default", .type = Type::kBool},
    {.name = "is_desktop_allowed", .type = Type::kBool},
    {.name = "is_white_label_enabled", .type = Type::kBool},
    {.name = "max_retry_attempts", .type = Type::kInt, .min = 0, .max = 10},
    {.name = "retry_window_days", .type = Type::kInt, .nullable = true, .min = 1, .max = 365},
    {.name = "session_expiration_time", .type = Type::kInt, .min = 3600, .max = 2419200},
    {.name = "status", .type = Type::kString, .choices = "draft|published"},
    {.name = "workflow_label", .type = Type::kString, .maxLength = 50},
};
// The ranges repeat those for creation and must be kept equal, or an update could store a value
// that creation refuses. Only features differs, being optional here.
constexpr Rule kUpdateRules[] = {
    {.name = "face_liveness_max_attempts", .type = Type::kInt, .min = 1, .max = 3},
    {.name = "face_match_max_attempts", .type = Type::kInt, .min = 1, .max = 3},
    {.name = "features", .type = Type::kArray},
    {.name = "is_default", .type = Type::kBool},
    {.name = "is_desktop_allowed", .type = Type::kBool},
    {.name = "is_white_label_enabled", .type = Type::kBool},
    {.name = "max_retry_attempts", .type = Type::kInt, .min = 0, .max = 10},
    {.name = "retry_window_days", .type = Type::kInt, .nullable = true, .min = 1, .max = 365},
    {.name = "session_expiration_time", .type = Type::kInt, .min = 3600, .max = 2419200},
    {.name = "status", .type = Type::kString, .choices = "draft|published"},
    {.name = "workflow_label", .type = Type::kString, .maxLength = 50},
};

// The price is computed from the stored features each time and isn't kept in the workflow, so it
// follows any change to them.
std::string WorkflowJson(const Workflow& w) {
  std::string out;
  json::ObjectWriter o(out);
  o.String("uuid", w.uuid);
  o.String("workflow_label", w.label);
  o.String("status", w.status);
  o.Bool("is_default", w.isDefault);
  // The features are already JSON text and are appended as they are; String() would turn the array
  // into a quoted string.
  o.Member("features") += w.features;
  o.Member("total_price") += Money(FeaturesPriceCents(w.features));
  o.Int("face_liveness_max_attempts", w.faceLivenessMaxAttempts);
  o.Int("face_match_max_attempts", w.faceMatchMaxAttempts);
  o.Int("max_retry_attempts", w.maxRetryAttempts);
  // An empty retry window is written as null, so the member is there in both cases.
  if (w.retryWindowDays)
    o.Int("retry_window_days", *w.retryWindowDays);
  else
    Null(o, "retry_window_days");
  o.Int("session_expiration_time", w.sessionExpirationTime);
  o.Bool("is_desktop_allowed", w.isDesktopAllowed);
  o.Bool("is_white_label_enabled", w.isWhiteLabelEnabled);
  o.String("created_at", IsoTime(w.createdAt));
  o.Close();
  return out;
}

// Applies the checked members of body to w; features were checked by the
// caller. Making a workflow the default takes the mark from the others.
void Apply(Account& a, Workflow& w, const Body& body) {
  // The result is dereferenced without a test, so both callers must have run CheckFeatures on the
  // same body first. What is stored is the text that CheckFeatures returns, not the raw member.
  if (body.has("features")) w.features = *CheckFeatures(body.raw("features"));
  if (body.has("workflow_label")) w.label = body.text("workflow_label");
  if (body.has("status")) w.status = body.text("status");
  if (body.has("face_liveness_max_attempts")) w.faceLivenessMaxAttempts = body.integer("face_liveness_max_attempts");
  if (body.has("face_match_max_attempts")) w.faceMatchMaxAttempts = body.integer("face_match_max_attempts");
  if (body.has("max_retry_attempts")) w.maxRetryAttempts = body.integer("max_retry_attempts");
  // A missing member keeps the window, and null removes it. has() alone couldn't tell these two
  // cases apart.
  if (body.present("retry_window_days"))
    w.retryWindowDays = body.has("retry_window_days") ? std::optional(body.integer("retry_window_days")) : std::nullopt;
  if (body.has("session_expiration_time")) w.sessionExpirationTime = body.integer("session_expiration_time");
  if (body.has("is_desktop_allowed")) w.isDesktopAllowed = body.flag("is_desktop_allowed");
  if (body.has("is_white_label_enabled")) w.isWhiteLabelEnabled = body.flag("is_white_label_enabled");
  // Giving up the mark doesn't pass it on: after false for the current default, the account may
  // have no default at all.
  if (body.has("is_default")) {
    w.isDefault = body.flag("is_default");
    // The others are told apart by uuid because w may be an element of the list, on update, or a
    // local object not yet in it, on creation. Its uuid must therefore be set before this call.
    if (w.isDefault)
      for (Workflow& other : a.workflows)
        if (other.uuid != w.uuid) other.isDefault = false;
  }
}

Reply WorkflowNotFound() { return Fail(404, "Workflow not found."); }

}  // namespace

// Nothing is stored until the checks have passed and the workflow is complete, so a refused
// request leaves the account unchanged.
Reply CreateWorkflow(State&, Account& a, const Call& call) {
  auto body = ParseBody(call.body, kCreateRules);
  if (!body) return Fail(400, body.error().text());
  if (auto f = CheckFeatures(body->raw("features")); !f) return Fail(400, f.error().text());
  // With 49 workflows the 50th is still accepted; with 50 the request is refused.
  if (a.workflows.size() >= kMaxWorkflows) return Fail(400, "at most 50 workflows per account");
  Workflow w;
  w.uuid = NewUuid();
  w.createdAt = call.now;
  // The first workflow of an account is its default until another is chosen.
  w.isDefault = a.workflows.empty();
  // Apply runs after the default mark is set, so is_default in the body has the last word: a first
  // workflow sent with false isn't the default.
  Apply(a, w, *body);
  a.workflows.push_back(w);
  return Json(201, WorkflowJson(w));
}

// The workflows come in creation order, and the whole list is returned without paging.
Reply ListWorkflows(State&, Account& a, const Call&) {
  std::vector<std::string> items;
  for (const Workflow& w : a.workflows) items.push_back(WorkflowJson(w));
  return Json(200, ListJson(items));
}

Reply GetWorkflow(State&, Account& a, const Call& call) {
  Workflow* w = a.findWorkflow(call.args[0]);
  if (!w) return WorkflowNotFound();
  return Json(200, WorkflowJson(*w));
}

// The workflow is changed in place. The pointer stays valid because Apply neither adds nor removes
// workflows.
Reply UpdateWorkflow(State&, Account& a, const Call& call) {
  Workflow* w = a.findWorkflow(call.args[0]);
  if (!w) return WorkflowNotFound();
  auto body = ParseBody(call.body, kUpdateRules);
  if (!body) return Fail(400, body.error().text());
  // This check comes before Apply, so a bad feature list can't leave the workflow half updated.
  if (body->has("features"))
    if (auto f = CheckFeatures(body->raw("features")); !f) return Fail(400, f.error().text());
  Apply(a, *w, *body);
  return Json(200, WorkflowJson(*w));
}

// The lookup only decides between 404 and deletion; the removal itself goes by uuid. Deleting the
// default workflow doesn't make another one the default.
Reply DeleteWorkflow(State&, Account& a, const Call& call) {
  Workflow* w = a.findWorkflow(call.args[0]);
  if (!w) return WorkflowNotFound();
  // Sessions keep the features they were made with, so they are unaffected.
  std::erase_if(a.workflows, [&](const Workflow& x) { return x.uuid == call.args[0]; });
  return NoContent();
}

}  // namespace vetra::sandbox
