// Standalone checks without a session: AML screening against the sandbox's
// watchlist and database validation against its registry. Both are paid.
#include <algorithm>

#include "cmd/vetra-sandbox/body.h"
#include "cmd/vetra-sandbox/handlers.h"
#include "cmd/vetra-sandbox/listing.h"
#include "cmd/vetra-sandbox/samples.h"

namespace vetra::sandbox {
namespace {

// Both handlers take the same path: parse the body against a rule table, refuse bad input with a
// 400, charge the account, then compare the request with a fixed table and write one JSON reply.
// The charge follows the last input check, so a refused request costs nothing, and a failed charge
// returns before any comparing. Screening ranks several candidates by score, while validation
// settles on at most one record and compares it field by field. Neither keeps its result, so a
// repeated request is charged again.
constexpr int64_t kAmlCents = 20;
constexpr int64_t kDatabaseValidationCents = 5;
// A listed name that shares at least this share of words is a hit.
constexpr double kHitScore = 0.5;

// The rules cover only types, lengths and choices; a blank name and the date's form are checked in
// the handler. The country is echoed in the reply and takes no part in matching.
constexpr Rule kAmlRules[] = {
    {.name = "country", .type = Type::kString, .maxLength = 3},
    {.name = "date_of_birth", .type = Type::kString},
    {.name = "entity_type", .type = Type::kString, .choices = "person|company"},
    {.name = "full_name", .type = Type::kString, .required = true, .maxLength = 300},
};
constexpr Rule kValidationRules[] = {
    {.name = "date_of_birth", .type = Type::kString},
    {.name = "first_name", .type = Type::kString, .required = true, .maxLength = 100},
    {.name = "identification_number", .type = Type::kString, .maxLength = 50},
    {.name = "issuing_state", .type = Type::kString, .required = true, .maxLength = 3},
    {.name = "last_name", .type = Type::kString, .required = true, .maxLength = 100},
};

// Checks the form, not the calendar. The size test must come first, as it keeps the fixed indexes
// below in range.
bool IsDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// Between strings of equal length, containing can only mean equal, so the size test turns a
// substring search into a whole-string comparison: "Ann" does not pass for "Anna".
bool SameFolded(std::string_view a, std::string_view b) { return a.size() == b.size() && ContainsFolded(a, b); }

}  // namespace

Reply Aml(State&, Account& a, const Call& call) {
  auto body = ParseBody(call.body, kAmlRules);
  if (!body) return Fail(400, body.error().text());
  std::string name = body->text("full_name");
  std::string dob = body->text("date_of_birth");
  std::string type = body->text("entity_type", "person");
  // An empty name is refused here too, since the search finds nothing in it either.
  if (name.find_first_not_of(' ') == std::string::npos) return Fail(400, "full_name: may not be blank");
  if (!dob.empty() && !IsDate(dob)) return Fail(400, "date_of_birth: expected YYYY-MM-DD");
  // Charged before the search, so a screening without hits costs the same as one with many.
  if (auto fail = Charge(a, kAmlCents)) return *fail;

  struct Hit {
    const WatchlistEntry* entry;
    double score;
  };
  std::vector<Hit> hits;
  for (const WatchlistEntry& e : Watchlist()) {
    if (e.entityType != type) continue;
    // Only two given dates that differ rule an entry out; when either side has none, the name
    // score alone decides.
    double score = NameScore(name, e.name);
    // A date of birth that differs rules a listed person out.
    if (score < kHitScore || (!dob.empty() && !e.dateOfBirth.empty() && dob != e.dateOfBirth)) continue;
    hits.push_back({&e, score});
  }
  // Stable, so equal scores keep the watchlist's order and the same request lists its hits the
  // same way each time.
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& x, const Hit& y) { return x.score > y.score; });
  std::vector<std::string> items;
  // The best score decides the status: hits of 0.5 and 1.0 give 1.0 and "Declined", a lone 0.5
  // gives "In Review", and no hits leave 0 and "Approved".
  double top = 0;
  for (const Hit& h : hits) {
    top = std::max(top, h.score);
    std::string out;
    json::ObjectWriter w(out);
    w.String("id", h.entry->id);
    w.String("name", h.entry->name);
    w.String("entity_type", h.entry->entityType);
    StringOrNull(w, "date_of_birth", h.entry->dateOfBirth);
    w.String("country", h.entry->country);
    // Already JSON text, so it is appended raw; String would turn the array into a quoted string.
    w.Member("categories") += h.entry->categories;
    w.String("dataset", h.entry->dataset);
    w.Member("match_score") += Fraction(h.score);
    w.Close();
    items.push_back(std::move(out));
  }
  std::string out;
  json::ObjectWriter w(out);
  w.String("request_id", NewUuid());
  // A full-name match is a decline; a partial one goes to a person.
  w.String("status", hits.empty() ? "Approved" : top >= 1.0 ? "Declined" : "In Review");
  w.String("entity_type", type);
  w.String("full_name", name);
  StringOrNull(w, "date_of_birth", dob);
  StringOrNull(w, "country", body->text("country"));
  w.Int("total_hits", static_cast<int64_t>(hits.size()));
  w.Member("score") += Fraction(top);
  w.Member("hits") += JsonArray(items);
  w.Member("charged") += Money(kAmlCents);
  w.Close();
  return Json(200, std::move(out));
}

Reply DatabaseValidation(State&, Account& a, const Call& call) {
  auto body = ParseBody(call.body, kValidationRules);
  if (!body) return Fail(400, body.error().text());
  std::string state = body->text("issuing_state");
  std::string number = body->text("identification_number");
  std::string first = body->text("first_name");
  std::string last = body->text("last_name");
  std::string dob = body->text("date_of_birth");
  if (!dob.empty() && !IsDate(dob)) return Fail(400, "date_of_birth: expected YYYY-MM-DD");
  if (auto fail = Charge(a, kDatabaseValidationCents)) return *fail;

  // The record is looked up by its number when one is given, else by name.
  const RegistryRecord* record = nullptr;
  for (const RegistryRecord& r : Registry()) {
    if (!SameFolded(r.issuingState, state)) continue;
    // A given number alone picks the record within the state, so wrong names still find it and
    // show up as no_match below. The number must be equal exactly, while names go through
    // SameFolded. The loop runs on after a match, so the last matching record is kept.
    if (number.empty() ? SameFolded(r.firstName, first) && SameFolded(r.lastName, last)
                       : r.identificationNumber == number)
      record = &r;
  }
  // Built apart from the reply because match_type, which is written before it, depends on the
  // counts gathered here.
  std::string fields;
  json::ObjectWriter f(fields);
  int checked = 0, matched = 0;
  // Members come out in the order of the calls, all of which must precede f.Close(). A value not
  // given counts neither as checked nor as matched; without a record, each given value is a
  // no_match.
  auto field = [&](std::string_view name, std::string_view given, std::string_view known) {
    if (given.empty()) {
      f.String(name, "not_checked");
      return;
    }
    ++checked;
    bool same = record && SameFolded(given, known);
    matched += same;
    f.String(name, same ? "match" : "no_match");
  };
  field("first_name", first, record ? record->firstName : "");
  field("last_name", last, record ? record->lastName : "");
  field("date_of_birth", dob, record ? record->dateOfBirth : "");
  field("identification_number", number, record ? record->identificationNumber : "");
  f.Close();
  // A number that finds a record, with the right first name, a wrong last name and no date, gives
  // 3 checked and 2 matched: partial_match. Testing for 0 matched first keeps 0 of 0 from counting
  // as full.
  std::string_view match = !record || matched == 0 ? "no_match" : matched == checked ? "full_match" : "partial_match";

  std::string out;
  json::ObjectWriter w(out);
  w.String("request_id", NewUuid());
  w.String("status", match == "full_match" ? "Approved" : match == "partial_match" ? "In Review" : "Declined");
  w.String("match_type", match);
  w.String("issuing_state", state);
  w.String("validation_type", "1x1");
  StringOrNull(w, "source", record ? record->source : "");
  w.Member("fields") += fields;
  w.Member("charged") += Money(kDatabaseValidationCents);
  w.Close();
  return Json(200, std::move(out));
}

}  // namespace vetra::sandbox
