// The account's webhook settings.
#include "cmd/vetra-sandbox/body.h"
#include "cmd/vetra-sandbox/handlers.h"

namespace vetra::sandbox {
namespace {

// Only the URL and the retention period can be null. For the other members there is no unset
// state.
constexpr Rule kUpdateRules[] = {
    {.name = "capture_method", .type = Type::kString, .choices = "mobile|desktop|both"},
    {.name = "data_retention_months", .type = Type::kInt, .nullable = true, .min = 1, .max = 120},
    {.name = "rotate_secret_key", .type = Type::kBool},
    {.name = "webhook_url", .type = Type::kString, .nullable = true, .maxLength = 2000},
    {.name = "webhook_version", .type = Type::kString, .choices = "v1|v2|v3"},
};

std::string WebhookJson(const Webhook& h) {
  std::string out;
  json::ObjectWriter w(out);
  StringOrNull(w, "webhook_url", h.url);
  w.String("webhook_version", h.version);
  w.String("secret_shared_key", h.secret);
  w.String("capture_method", h.captureMethod);
  if (h.dataRetentionMonths)
    w.Int("data_retention_months", *h.dataRetentionMonths);
  else
    Null(w, "data_retention_months");
  w.Close();
  return out;
}

}  // namespace

Reply GetWebhook(State&, Account& a, const Call&) { return Json(200, WebhookJson(a.webhook)); }

// The checks come before the first assignment, so a refused request leaves the settings as they
// were.
Reply UpdateWebhook(State&, Account& a, const Call& call) {
  auto body = ParseBody(call.body, kUpdateRules);
  if (!body) return Fail(400, body.error().text());
  std::string url = body->text("webhook_url");
  if (!url.empty() && url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0)
    return Fail(400, "webhook_url: must be an http or https URL");
  Webhook& h = a.webhook;
  // present() is used so that null reaches this line and clears the URL.
  if (body->present("webhook_url")) h.url = url;
  if (body->has("webhook_version")) h.version = body->text("webhook_version");
  if (body->has("capture_method")) h.captureMethod = body->text("capture_method");
  // Three cases: a missing member keeps the period, null removes it, and a number such as 12
  // replaces it.
  if (body->present("data_retention_months"))
    h.dataRetentionMonths =
        body->has("data_retention_months") ? std::optional(body->integer("data_retention_months")) : std::nullopt;
  // The old secret is overwritten at once, and the answer below already carries the new one.
  if (body->flag("rotate_secret_key")) h.secret = RandomHex(24);
  return Json(200, WebhookJson(h));
}

}  // namespace vetra::sandbox
