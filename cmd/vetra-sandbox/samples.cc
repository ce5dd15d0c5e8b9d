/*
 * Supplies the invented data that the sandbox answers with. PersonOf gathers an identity from the
 * details given by the caller, and SampleCheck turns it, together with a feature and a status,
 * into one JSON result and the name of the decision list it belongs to. The status drives the
 * scores and warnings, so a result agrees with its outcome. The watchlist and the registry are
 * fixed tables, and NameScore rates how well two names agree.
 */
#include "cmd/vetra-sandbox/samples.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "cmd/vetra-sandbox/values.h"
#include "internal/base/ascii.h"
#include "internal/base/json.h"

namespace vetra::sandbox {

// Starts from the defaults of Person and replaces only what the details supply. Either argument
// may be empty, in which case its part is skipped.
Person PersonOf(std::string_view expectedDetails, std::string_view contactDetails) {
  Person p;
  if (!expectedDetails.empty()) {
    if (auto v = TextMember(expectedDetails, "first_name")) p.firstName = *v;
    if (auto v = TextMember(expectedDetails, "last_name")) p.lastName = *v;
    if (auto v = TextMember(expectedDetails, "date_of_birth")) p.dateOfBirth = *v;
    if (auto v = TextMember(expectedDetails, "nationality")) p.country = *v;
    // Read after nationality, so id_country wins when both are given: nationality "ESP" with
    // id_country "USA" leaves "USA".
    if (auto v = TextMember(expectedDetails, "id_country")) p.country = *v;
    if (auto v = TextMember(expectedDetails, "identification_number")) p.documentNumber = *v;
  }
  if (!contactDetails.empty()) {
    if (auto v = TextMember(contactDetails, "email")) p.email = *v;
    if (auto v = TextMember(contactDetails, "phone")) p.phone = *v;
  }
  return p;
}

// Holds every list name that SampleCheck can return, including kyb_checks for its fallback. A new
// feature with a list of its own needs its name here as well.
const std::vector<std::string_view>& DecisionLists() {
  static const std::vector<std::string_view> kLists = {
      "id_verifications",     "nfc_verifications",     "liveness_checks",  "face_matches",
      "poa_verifications",    "phone_verifications",   "email_verifications", "database_validations",
      "aml_screenings",       "ip_analyses",           "age_estimations",  "questionnaire_responses",
      "document_analyses",    "kyb_checks",
  };
  return kLists;
}

namespace {

// Scores that agree with each outcome.
std::string_view Score(std::string_view status, std::string_view good, std::string_view review,
                       std::string_view bad) {
  // Any status other than "Approved" and "In Review" gets the bad value, not just "Declined". The
  // result is plain text, which callers append raw as a JSON number or pass to String as a word.
  if (status == "Approved") return good;
  if (status == "In Review") return review;
  return bad;
}

// Gives a complete JSON array, empty for "Approved" and otherwise holding the one code. Callers
// can thus pass a code without looking at the status first.
std::string Warnings(std::string_view status, std::string_view code) {
  if (status == "Approved") return "[]";
  return '[' + json::Quote(code) + ']';
}

}  // namespace

// Each branch picks the list and adds its own members after the common status. For AML with "In
// Review", the result has total_hits 1, score 0.67 and the warning POSSIBLE_MATCH_FOUND, and goes
// to aml_screenings.
CheckResult SampleCheck(std::string_view feature, std::string_view featureItem, std::string_view status,
                        const Person& p) {
  std::string out;
  json::ObjectWriter w(out);
  w.String("status", status);
  std::string list;
  if (feature == "OCR") {
    list = "id_verifications";
    w.String("document_type", "Identity Card");
    w.String("document_number", p.documentNumber);
    w.String("first_name", p.firstName);
    w.String("last_name", p.lastName);
    w.String("full_name", p.firstName + " " + p.lastName);
    w.String("date_of_birth", p.dateOfBirth);
    w.String("issuing_state", p.country);
    w.String("nationality", p.country);
    // The past date goes with the DOCUMENT_EXPIRED warning below; the two conditions have to
    // change together.
    w.String("expiration_date", status == "Declined" ? "2020-01-31" : "2032-01-31");
    w.Member("warnings") += Warnings(status, status == "Declined" ? "DOCUMENT_EXPIRED" : "DATA_INCONSISTENT");
  } else if (feature == "NFC") {
    list = "nfc_verifications";
    w.Bool("chip_read", status != "Declined");
    w.String("document_number", p.documentNumber);
    w.Member("warnings") += Warnings(status, "NFC_CHIP_UNREADABLE");
  } else if (feature == "LIVENESS") {
    list = "liveness_checks";
    // Stays "PASSIVE" unless the feature item parses as an object whose config names a
    // face_liveness_method.
    std::string method = "PASSIVE";
    if (auto cfg = json::Members(featureItem)) {
      for (const json::Member& m : *cfg)
        if (m.name == "config")
          if (auto v = TextMember(m.value, "face_liveness_method")) method = *v;
    }
    w.String("method", method);
    // Appended through Member because String would put quotes around the number.
    w.Member("score") += Score(status, "0.97", "0.58", "0.12");
    w.Member("warnings") += Warnings(status, "LOW_LIVENESS_SCORE");
  } else if (feature == "FACE_MATCH") {
    list = "face_matches";
    w.Member("score") += Score(status, "0.93", "0.61", "0.18");
    w.Member("warnings") += Warnings(status, "LOW_FACE_MATCH_SIMILARITY");
  } else if (feature == "PROOF_OF_ADDRESS") {
    list = "poa_verifications";
    w.String("document_type", "Utility Bill");
    w.String("issuer", "Sandbox Energy S.A.");
    w.String("address", "Calle Mayor 1, 28013 Madrid");
    w.String("country", p.country);
    w.Member("warnings") += Warnings(status, "POA_NAME_MISMATCH");
  } else if (feature == "PHONE_VERIFICATION") {
    list = "phone_verifications";
    w.String("phone_number", p.phone);
    w.String("channel", "sms");
    w.Member("warnings") += Warnings(status, "PHONE_CODE_NOT_VERIFIED");
  } else if (feature == "EMAIL_VERIFICATION") {
    list = "email_verifications";
    w.String("email", p.email);
    w.Member("warnings") += Warnings(status, "EMAIL_CODE_NOT_VERIFIED");
  } else if (feature == "DATABASE_VALIDATION") {
    list = "database_validations";
    // Here Score chooses a word, so String is right and adds the quotes.
    w.String("match_type", Score(status, "full_match", "partial_match", "no_match"));
    w.String("source", "Sandbox National Registry");
    w.Member("warnings") += Warnings(status, "DATABASE_NO_MATCH");
  } else if (feature == "AML") {
    list = "aml_screenings";
    w.Int("total_hits", status == "Approved" ? 0 : 1);
    w.Member("score") += Score(status, "0.00", "0.67", "1.00");
    w.Member("warnings") += Warnings(status, "POSSIBLE_MATCH_FOUND");
  } else if (feature == "IP_ANALYSIS") {
    list = "ip_analyses";
    w.String("ip_address", "203.0.113.7");
    w.String("ip_country", p.country);
    w.Bool("is_vpn_or_proxy", status != "Approved");
    w.Member("warnings") += Warnings(status, "VPN_DETECTED");
  } else if (feature == "AGE_ESTIMATION") {
    list = "age_estimations";
    w.Int("estimated_age", status == "Declined" ? 16 : 34);
    w.Member("warnings") += Warnings(status, "AGE_BELOW_MINIMUM");
  } else if (feature == "QUESTIONNAIRE") {
    list = "questionnaire_responses";
    w.Member("warnings") += Warnings(status, "QUESTIONNAIRE_INCOMPLETE");
  } else if (feature == "DOCUMENT_AI") {
    list = "document_analyses";
    w.String("document_type", "Bank Statement");
    w.Member("warnings") += Warnings(status, "DOCUMENT_TAMPERING_SUSPECTED");
  } else {
    // Every feature not named above ends here, a misspelt one included. The feature name is
    // written as "check" so that results sharing this list can be told apart.
    list = "kyb_checks";
    w.String("check", feature);
    w.Member("warnings") += Warnings(status, "KYB_CHECK_FAILED");
  }
  // The object has to be closed before out is copied into the result, or the JSON would lack its
  // end.
  w.Close();
  return {list, out};
}

// The sixth field of each entry is already a JSON array, unlike the plain texts around it. The
// company entry has an empty birth date, which code that compares dates must expect.
const std::vector<WatchlistEntry>& Watchlist() {
  static const std::vector<WatchlistEntry> kList = {
      {"sbx-aml-001", "Viktor Sandboxov", "person", "1965-03-14", "RUS", R"(["sanctions","pep"])",
       "Sandbox Consolidated Sanctions"},
      {"sbx-aml-002", "Maria Testa Rossi", "person", "1978-11-02", "ITA", R"(["adverse_media"])",
       "Sandbox Adverse Media"},
      {"sbx-aml-003", "John Example", "person", "1990-01-01", "USA", R"(["pep"])", "Sandbox PEP Register"},
      {"sbx-aml-004", "Shellco Example Holdings Ltd", "company", "", "CYP", R"(["sanctions"])",
       "Sandbox Consolidated Sanctions"},
  };
  return kList;
}

namespace {

// Splits a name at every ASCII character that is not a letter or digit. Bytes from 0x80 up count
// as part of a word, so a UTF-8 letter is not cut apart, but only ASCII letters are folded to
// lower case. The set drops repeated words and their order.
std::set<std::string> Words(std::string_view name) {
  std::set<std::string> out;
  std::string word;
  for (char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80) {
      word.push_back(base::ToLowerAscii(c));
    } else if (!word.empty()) {
      out.insert(word);
      word.clear();
    }
  }
  // A name that ends in a letter has no separator after it to store its last word.
  if (!word.empty()) out.insert(word);
  return out;
}

}  // namespace

// Shared words divided by the word count of the longer name, so the score lies between 0 and 1 and
// word order does not matter. "Shellco Holdings" against "Shellco Example Holdings Ltd" shares 2
// of 4 words and scores 0.5. Words must agree in full; a prefix counts for nothing.
double NameScore(std::string_view query, std::string_view listed) {
  auto q = Words(query);
  auto l = Words(listed);
  // Two names without words would otherwise divide 0 by 0.
  if (q.empty() || l.empty()) return 0;
  size_t common = 0;
  for (const auto& w : q) common += l.count(w);
  return static_cast<double>(common) / static_cast<double>(std::max(q.size(), l.size()));
}

// The USA record has the same name and birth date as a watchlist entry, so one identity can match
// in both tables.
const std::vector<RegistryRecord>& Registry() {
  static const std::vector<RegistryRecord> kRecords = {
      {"ESP", "99999999R", "Carmen", "Espanola Espanola", "1980-01-01", "Sandbox DGP Registry (ESP)"},
      {"ESP", "SBX1234567", "Elena", "Sandbox", "1990-05-17", "Sandbox DGP Registry (ESP)"},
      {"USA", "123456789", "John", "Example", "1990-01-01", "Sandbox SSA Registry (USA)"},
  };
  return kRecords;
}

}  // namespace vetra::sandbox
