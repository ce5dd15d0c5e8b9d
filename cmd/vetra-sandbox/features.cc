/*
 * Holds the price table of the workflow features and reads a workflow's features array against it.
 * CheckFeatures is the gate: it refuses unknown codes and members and returns compact JSON.
 * FeatureCodes and FeaturesPriceCents take such a checked array and parse it again when called,
 * skipping what they cannot read, since they have no way to report an error.
 */
#include "cmd/vetra-sandbox/features.h"

#include "cmd/vetra-sandbox/values.h"
#include "internal/base/json.h"

namespace vetra::sandbox {
namespace {

using base::Fail;

struct Feature {
  std::string_view code;
  int64_t cents;
};

// Adding a row makes a code both accepted and priced, as the check and the price sum share this
// table. Prices are whole cents, which keeps the sums exact.
constexpr Feature kFeatures[] = {
    {"OCR", 15},
    {"NFC", 15},
    {"LIVENESS", 10},
    {"FACE_MATCH", 5},
    {"PROOF_OF_ADDRESS", 20},
    {"QUESTIONNAIRE", 0},
    {"DOCUMENT_AI", 10},
    {"PHONE_VERIFICATION", 3},
    {"EMAIL_VERIFICATION", 3},
    {"DATABASE_VALIDATION", 5},
    {"AML", 20},
    {"IP_ANALYSIS", 3},
    {"AGE_ESTIMATION", 10},
    {"KYB_REGISTRY", 200},
    {"KYB_DOCUMENTS", 20},
    {"KYB_KEY_PEOPLE", 20},
};
constexpr int64_t kActiveLivenessExtraCents = 5;

// Matches the exact spelling, case included. The pointer refers to the constant table, so it stays
// valid; null means an unknown code.
const Feature* Find(std::string_view code) {
  for (const Feature& f : kFeatures)
    if (f.code == code) return &f;
  return nullptr;
}

}  // namespace

base::Result<std::string> CheckFeatures(std::string_view raw) {
  if (json::KindOf(raw) != json::Kind::kArray) return Fail("features: expected an array");
  auto items = ArrayElements(raw);
  if (items.empty()) return Fail("features: at least one feature is required");
  for (size_t i = 0; i < items.size(); ++i) {
    std::string at = "features[" + std::to_string(i) + "]";
    if (json::KindOf(items[i]) != json::Kind::kObject) return Fail(at + ": expected an object");
    auto members = json::Members(items[i]);
    if (!members) return Fail(at + ": " + members.error().text());
    bool hasCode = false;
    for (const json::Member& m : *members) {
      json::Kind kind = json::KindOf(m.value);
      if (m.name == "feature") {
        auto code = json::DecodeString(m.value);
        // The message quotes the raw JSON value, so a wrong number or object can be shown as well
        // as a wrong text.
        if (kind != json::Kind::kString || !code || !Find(*code))
          return Fail(at + ".feature: unknown feature " + std::string(m.value));
        hasCode = true;
      } else if (m.name == "config") {
        if (kind != json::Kind::kObject) return Fail(at + ".config: expected an object");
      } else if (m.name == "label") {
        if (kind != json::Kind::kString) return Fail(at + ".label: expected a string");
      } else {
        return Fail(at + ": unknown field " + json::Quote(m.name));
      }
    }
    // Known only after the whole object is read, since members may come in any order.
    if (!hasCode) return Fail(at + ".feature: this field is required");
  }
  return json::Compact(raw);
}

std::vector<std::string> FeatureCodes(std::string_view features) {
  std::vector<std::string> out;
  for (std::string_view item : ArrayElements(features)) {
    auto members = json::Members(item);
    if (!members) continue;
    for (const json::Member& m : *members)
      if (m.name == "feature")
        if (auto code = json::DecodeString(m.value)) out.push_back(*code);
  }
  return out;
}

// OCR, LIVENESS and FACE_MATCH together cost 15 + 10 + 5 = 30 cents.
int64_t FeaturesPriceCents(std::string_view features) {
  int64_t total = 0;
  for (std::string_view item : ArrayElements(features)) {
    auto members = json::Members(item);
    if (!members) continue;
    for (const json::Member& m : *members) {
      if (m.name == "feature") {
        if (auto code = json::DecodeString(m.value))
          if (const Feature* f = Find(*code)) total += f->cents;
      } else if (m.name == "config") {
        // Active liveness (3D or flashing) is priced above passive.
        std::string_view cfg = m.value;
        // Looks for the quoted words in the raw config text and adds the extra once, even if both
        // occur: LIVENESS with "ACTIVE_3D" comes to 10 + 5 = 15 cents.
        if (cfg.find("\"ACTIVE_3D\"") != std::string_view::npos || cfg.find("\"FLASHING\"") != std::string_view::npos)
          total += kActiveLivenessExtraCents;
      }
    }
  }
  return total;
}

}  // namespace vetra::sandbox
