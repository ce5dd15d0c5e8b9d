/*
 * Makes a fixed list of calls over one connection to a running app and keeps each payload and
 * answer under its method name. Values picked from replies go into a map and replace the "$name"
 * marks in later payloads, so the order of the list is also the order of dependence. An error
 * answer is kept as an example like any other, but a call without an answer, or a mark without a
 * value, ends the run with no examples at all. Answers are shortened or rewritten for display only
 * after their values have been captured.
 */
#include "cmd/vetra-methods-doc/examples.h"

#include <vector>

#include "cmd/vetra-call/call.h"
#include "internal/base/io.h"
#include "internal/base/json.h"

namespace vetra::methodsdoc {
namespace {

// One example call. "$name" in the payload stands for a value that an
// earlier call captured; capture names the member of this call's reply
// (a text or a number) to keep under the name as.
struct Step {
  // Also the key of the recorded example, so a second step for the same method would replace the
  // first.
  const char* method;
  // Marks stand inside quotes where the request needs a text and bare where it needs a number, as
  // in [$imported]. No other dollar sign may appear, since one that is left after the replacement
  // ends the run.
  const char* payload;
  // Null when nothing is kept. When it is set, as must be set too, because it becomes a map key.
  const char* capture = nullptr;
  const char* as = nullptr;
};

// The order matters: later calls use what earlier ones made, and the
// deletions come last.
const Step kSteps[] = {
    {"vetra.help", ""},
    {"vetra.signup", ""},
    {"vetra.account", ""},
    {"vetra.billing_balance", ""},
    {"vetra.billing_topup", R"({"amount_in_dollars":50})"},
    {"vetra.create_workflow",
     R"({"workflow_label":"Standard KYC","features":[{"feature":"OCR"},{"feature":"LIVENESS"},{"feature":"FACE_MATCH"}]})",
     "uuid", "workflow"},
    {"vetra.list_workflows", ""},
    {"vetra.get_workflow", R"({"workflow_id":"$workflow"})"},
    {"vetra.update_workflow", R"({"workflow_id":"$workflow","workflow_label":"Standard KYC v2"})"},
    {"vetra.create_session", R"({"workflow_id":"$workflow","vendor_data":"user-42"})", "session_id", "session"},
    {"vetra.get_decision", R"({"session_id":"$session"})"},
    {"vetra.update_session_status",
     R"({"session_id":"$session","new_status":"Approved","comment":"Documents checked by hand"})"},
    {"vetra.create_review", R"({"session_id":"$session","new_status":"Approved","comment":"Second look: fine"})"},
    {"vetra.list_reviews", R"({"session_id":"$session"})"},
    {"vetra.list_sessions", R"({"limit":5})"},
    {"vetra.share_session", R"({"session_id":"$session"})", "share_token", "share"},
    {"vetra.import_session", R"({"share_token":"$share","workflow_id":"$workflow","vendor_data":"user-43","trust_review":true})",
     "session_number", "imported"},
    {"vetra.aml", R"({"full_name":"Viktor Sandboxov"})"},
    {"vetra.database_validation",
     R"({"issuing_state":"ESP","identification_number":"99999999R","first_name":"Carmen","last_name":"Espanola Espanola","date_of_birth":"1980-01-01"})"},
    {"vetra.email_send", R"({"email":"ana@example.com"})"},
    {"vetra.email_check", R"({"email":"ana@example.com","code":"123456"})"},
    {"vetra.phone_send", R"({"phone":"+34600000000","channel":"sms"})"},
    {"vetra.phone_check", R"({"phone":"+34600000000","code":"123456"})"},
    {"vetra.blocklist_add", R"({"session_id":"$session","blocklist_email":true})"},
    {"vetra.blocklist_list", ""},
    {"vetra.blocklist_remove", R"({"session_id":"$session","unblock_email":true})"},
    {"vetra.create_questionnaire",
     R"({"title":"Source of funds","form_elements":[{"element_type":"single_choice","label":"Where do the funds come from?","options":["Salary","Savings","Other"],"is_required":true}]})",
     "uuid", "questionnaire"},
    {"vetra.list_questionnaires", ""},
    {"vetra.get_questionnaire", R"({"questionnaire_id":"$questionnaire"})"},
    {"vetra.update_questionnaire", R"({"questionnaire_id":"$questionnaire","title":"Source of funds, 2025"})"},
    {"vetra.delete_questionnaire", R"({"questionnaire_id":"$questionnaire"})"},
    {"vetra.list_users", R"({"limit":5})"},
    {"vetra.get_user", R"({"vendor_data":"user-42"})"},
    {"vetra.update_user", R"({"vendor_data":"user-42","display_name":"Ana Garcia"})"},
    {"vetra.get_webhook", ""},
    {"vetra.update_webhook", R"({"webhook_url":"https://example.com/hooks/vetra","webhook_version":"v3"})"},
    {"vetra.batch_delete_users", R"({"vendor_data_list":["user-43"]})"},
    {"vetra.batch_delete_sessions", R"({"session_numbers":[$imported]})"},
    {"vetra.delete_session", R"({"session_id":"$session"})"},
    {"vetra.delete_workflow", R"({"workflow_id":"$workflow"})"},
};

// Works in place and goes on after the inserted text, so a replacement that contains the searched
// text is not replaced again: "a" to "aa" turns "aba" into "aabaa" and stops. An empty search text
// would match at every position, hence the early return.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
}

// The help document is long; its three method lists, which the page shows
// in full anyway, are cut to their first entry.
std::string cutHelp(const std::string& doc) {
  // The object is rebuilt member by member, in its order. A text that cannot be read as an object
  // is returned unchanged.
  auto members = json::Members(doc);
  if (!members) return doc;
  std::string out = "{";
  for (const auto& m : *members) {
    // A size of 1 means that only the opening brace is there, so the first member gets no comma.
    if (out.size() > 1) out += ",";
    out += json::Quote(m.name) + ":";
    bool list = m.name == "local_methods" || m.name == "cloud_methods" || m.name == "methods";
    std::string indented = list ? json::Indent(m.value) : "";
    // The first entry of an indented list runs to the first "  }" line.
    size_t end = list ? indented.find("\n  }") : std::string::npos;
    // The 4 characters added are the line break, two spaces and brace that were found, and "]"
    // then closes the list after its first entry. Braces of nested objects stand further in and do
    // not match. Without a match, as for an empty list, the value is copied whole.
    out += end == std::string::npos ? std::string(m.value) : indented.substr(0, end + 4) + "]";
  }
  out += "}";
  // Takes out the line breaks and spaces that the cut lists brought in.
  auto compact = json::Compact(out);
  return compact ? *compact : doc;
}

}  // namespace

base::Result<std::map<std::string, Example>> RecordExamples(const std::string& socketPath,
                                                            std::string_view sandboxURL) {
  auto fd = call::Dial(socketPath);
  if (!fd) return std::unexpected(fd.error());
  // Owns the connection from here on, so every return below closes it.
  base::UniqueFd conn(*fd);
  std::map<std::string, std::string> captured;
  std::map<std::string, Example> examples;
  int reqId = 0;
  for (const Step& s : kSteps) {
    Example e;
    e.payload = s.payload;
    // Values go in as they are, without JSON escaping, which suits plain ids and tokens. No name
    // may be the beginning of another: "$share" would also match inside a mark "$shared".
    for (const auto& [name, value] : captured) replaceAll(e.payload, "$" + name, value);
    // A mark is left when the earlier call failed or its reply lacked the member. For the message,
    // the name ends at the next quote, comma or closing bracket, so [$imported]} gives
    // "$imported".
    if (size_t at = e.payload.find('$'); at != std::string::npos) {
      return base::Fail(std::string("methods doc: example of ") + s.method + ": no value for " +
                        e.payload.substr(at, e.payload.find_first_of("\",]}", at) - at) +
                        ", which an earlier example's answer should have given");
    }
    // Set anew for each call, so a slow one takes no time from the next.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto answer = call::Call(conn.get(), std::to_string(++reqId), s.method, e.payload, deadline);
    // This is a call that got no answer; an error that the app answered with is recorded below
    // instead.
    if (!answer) return base::FailWrap(answer.error(), std::string("methods doc: example of ") + s.method);
    e.failed = answer->Type == ipc::TypeErr;
    e.answer = e.failed ? answer->Error : answer->Payload;
    if (!e.failed && s.capture) {
      auto members = json::Members(e.answer);
      if (members) {
        for (const auto& m : *members) {
          if (m.name != s.capture) continue;
          // A number does not decode as a string, so its JSON text is kept: 42 stays 42 and fits a
          // bare mark.
          auto text = json::DecodeString(m.value);
          captured[s.as] = text ? *text : std::string(m.value);
        }
      }
    }
    if (std::string_view(s.method) == "vetra.help") e.answer = cutHelp(e.answer);
    // Done after the capture, so later requests carry values as the app gave them and not the
    // address shown on the page.
    replaceAll(e.answer, sandboxURL, kShownSandboxURL);
    examples[s.method] = std::move(e);
  }
  return examples;
}

}  // namespace vetra::methodsdoc
