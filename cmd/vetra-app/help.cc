/*
 * Gathers fixed tables, pricing and the method catalogue into a plain struct, then writes that
 * struct as one compact JSON string. newHelpDoc fills the struct and splits the catalogue by
 * plane; encodeHelpDoc sets the order of the members by the order of its calls. The append
 * functions write straight onto one shared output string, so a nested value has to be complete
 * before its parent writes the next member. helpHandler does all of this once, up front, and the
 * handler it returns merely copies the finished bytes.
 */
#include "cmd/vetra-app/help.h"

#include <memory>

#include "internal/base/json.h"

namespace vetra::app {
namespace {

constexpr const char* kApp = "io.calyx.vetra";

constexpr const char* kDescription =
    "Full Vetra identity-verification platform over one HTTPS app — KYC/ID, liveness, face match, AML, "
    "proof-of-address, database validation, email/phone OTP, plus hosted sessions, workflows, users, billing, "
    "blocklists, questionnaires and webhooks. vetra.signup mints your own Vetra API key in ONE call with no "
    "email and no code (Calyx's broker handles the whole signup), caches it locally, and then every method "
    "authenticates as you and bills to your own Vetra balance (500 free full-KYC checks/month).";

// The static is built on the first call and shared after that. std::map sorts its keys, so "cloud"
// is written before "local" although the list names them the other way round.
const std::map<std::string, std::string>& planes() {
  static const std::map<std::string, std::string> m = {
      {"local", "runs on THIS host via the local CLI — free, offline, no account"},
      {"cloud", "brokered to the vetra cloud as you — may debit credit; your resources are isolated per user"},
  };
  return m;
}

const std::map<std::string, std::string>& durationClasses() {
  static const std::map<std::string, std::string> m = {
      {"fast", "<~1s — status or cheap call"},
      {"med", "~1-5s — moderate work"},
      {"slow", "~5-30s — heavy / multi-step"},
  };
  return m;
}

void appendInt64Map(std::string& out, const std::map<std::string, int64_t>& m) {
  json::ObjectWriter w(out);
  for (const auto& [k, v] : m) w.Int(k, v);
  w.Close();
}

void appendPricing(std::string& out, const pricingDoc& p) {
  json::ObjectWriter w(out);
  w.String("model", p.Model).Int("free_credits", p.FreeCredits);
  if (!p.CreditUnit.empty()) w.String("credit_unit", p.CreditUnit);
  // Member writes the key and gives back the output string, so the value has to be appended at
  // once, before w writes anything else.
  if (!p.CreditCost.empty()) appendInt64Map(w.Member("credit_cost"), p.CreditCost);
  w.Member("cloud_rate_card") += json::EncodeStringMap(p.CloudRateCard);
  w.Close();
}

void appendMethod(std::string& out, const methodDoc& m) {
  json::ObjectWriter w(out);
  w.String("method", m.Method).String("plane", m.Plane).String("kind", m.Kind).String("summary", m.Summary);
  if (!m.Params.empty()) w.Member("params") += json::EncodeStringMap(m.Params);
  w.String("duration", m.Duration);
  if (!m.Cost.empty()) w.String("cost", m.Cost);
  if (!m.Roundtrip.empty()) w.String("typical_roundtrip", m.Roundtrip);
  w.Close();
}

// The comma goes before each entry but the first, so three entries get two commas and an empty
// list comes out as [].
void appendMethods(std::string& out, const std::vector<methodDoc>& methods) {
  out.push_back('[');
  for (size_t i = 0; i < methods.size(); ++i) {
    if (i > 0) out.push_back(',');
    appendMethod(out, methods[i]);
  }
  out.push_back(']');
}

}  // namespace

void splitPlanes(std::span<const methodDoc> methods, std::vector<methodDoc>& local,
                 std::vector<methodDoc>& cloud) {
  for (const methodDoc& m : methods) {
    (m.Plane == "cloud" ? cloud : local).push_back(m);
  }
}

helpDoc newHelpDoc(const std::string& version, const std::string& backendURL) {
  helpDoc d;
  d.App = kApp;
  d.Version = version;
  d.Description = kDescription;
  d.Backend = backendURL;
  d.Planes = planes();
  d.DurationClasses = durationClasses();
  // The document only points at the shared pricing and does not own it. Code that sets a pricing
  // of its own must keep it alive until the document is encoded.
  d.Pricing = &pricing();
  d.Methods = helpMethods();
  // Needs Methods filled first. The entries are copied, so each one is held, and later written,
  // twice: in its plane's list and in the full list.
  splitPlanes(d.Methods, d.LocalMethods, d.CloudMethods);
  return d;
}

std::string encodeHelpDoc(const helpDoc& d) {
  std::string out;
  json::ObjectWriter w(out);
  w.String("app", d.App).String("version", d.Version).String("description", d.Description);
  w.String("backend", d.Backend);
  w.Member("planes") += json::EncodeStringMap(d.Planes);
  w.Member("duration_classes") += json::EncodeStringMap(d.DurationClasses);
  if (d.Pricing != nullptr) {
    appendPricing(w.Member("pricing"), *d.Pricing);
  } else {
    w.Member("pricing") += "null";
  }
  appendMethods(w.Member("local_methods"), d.LocalMethods);
  appendMethods(w.Member("cloud_methods"), d.CloudMethods);
  appendMethods(w.Member("methods"), d.Methods);
  w.Close();
  return out;
}

ipc::Handler helpHandler(const std::string& version, const std::string& backendURL) {
  // Shared, not copied, when the dispatcher copies the handler; each call
  // hands out its own copy so that no caller can change later answers.
  // ObjectWriter wrote it compact, so the encoder need not check it again.
  auto doc = std::make_shared<const std::string>(encodeHelpDoc(newHelpDoc(version, backendURL)));
  return [doc](const base::Context&, const ipc::Envelope&) -> base::Result<ipc::Reply> {
    return ipc::Reply::Compact(*doc);
  };
}

}  // namespace vetra::app
