// Questionnaires: custom forms that a QUESTIONNAIRE feature shows the user.
#include "cmd/vetra-sandbox/body.h"
#include "cmd/vetra-sandbox/handlers.h"
#include "cmd/vetra-sandbox/listing.h"
#include "cmd/vetra-sandbox/values.h"

namespace vetra::sandbox {
namespace {

// The seven kinds of form element.
constexpr std::string_view kElementTypes =
    "short_text|long_text|number|date|single_choice|multiple_choice|file_upload";

// On creation title and form_elements are mandatory. These rules see both array members only as
// arrays; what is inside them is checked by CheckElements and CheckLanguages.
constexpr Rule kCreateRules[] = {
    {.name = "default_language", .type = Type::kString, .maxLength = 5},
    {.name = "description", .type = Type::kString, .maxLength = 1000},
    {.name = "form_elements", .type = Type::kArray, .required = true},
    {.name = "languages", .type = Type::kArray},
    {.name = "title", .type = Type::kString, .required = true, .maxLength = 200},
};
// The same members and limits as for creation, but with none required, so an update may send any
// subset. A limit changed in one table has to be changed in the other too, or an update could
// store what creation refuses.
constexpr Rule kUpdateRules[] = {
    {.name = "default_language", .type = Type::kString, .maxLength = 5},
    {.name = "description", .type = Type::kString, .maxLength = 1000},
    {.name = "form_elements", .type = Type::kArray},
    {.name = "languages", .type = Type::kArray},
    {.name = "title", .type = Type::kString, .maxLength = 200},
};
// Applied to one form element at a time. Options cannot be marked required here because only the
// two choice types need them; CheckElements adds that condition.
constexpr Rule kElementRules[] = {
    {.name = "element_type", .type = Type::kString, .required = true, .choices = kElementTypes},
    {.name = "label", .type = Type::kString, .required = true, .maxLength = 500},
    {.name = "is_required", .type = Type::kBool},
    {.name = "options", .type = Type::kArray},
};

// Checks each form element; choice elements need at least one option.
base::Status CheckElements(std::string_view raw) {
  auto items = ArrayElements(raw);
  // An empty array satisfies the required rule, so it has to be refused separately.
  if (items.empty()) return base::Fail("form_elements: at least one element is required");
  for (size_t i = 0; i < items.size(); ++i) {
    // The index counts from 0: a second element without a label is reported with the prefix
    // "form_elements[1].". The loop returns at the first bad element, so a caller learns of one
    // problem per request.
    std::string at = "form_elements[" + std::to_string(i) + "].";
    if (json::KindOf(items[i]) != json::Kind::kObject)
      return base::Fail("form_elements[" + std::to_string(i) + "]: expected an object");
    auto e = ParseBody(items[i], kElementRules);
    if (!e) return base::Fail(at + e.error().text());
    std::string type = e->text("element_type");
    std::vector<std::string> options;
    // Options are checked whenever they are given, even on a type that makes no use of them, such
    // as date. When absent, the vector stays empty and the next test decides.
    if (e->has("options") && !StringElements(e->raw("options"), options))
      return base::Fail(at + "options: expected an array of strings");
    if ((type == "single_choice" || type == "multiple_choice") && options.empty())
      return base::Fail(at + "options: a choice element needs at least one option");
  }
  return {};
}

// Only the shape is checked: an array of strings, possibly empty. An absent member passes, so
// creation and update can both call this without a test of their own.
base::Status CheckLanguages(const Body& body) {
  std::vector<std::string> langs;
  if (body.has("languages") && !StringElements(body.raw("languages"), langs))
    return base::Fail("languages: expected an array of strings");
  return {};
}

std::string QuestionnaireJson(const Questionnaire& q) {
  std::string out;
  json::ObjectWriter w(out);
  w.String("uuid", q.uuid);
  w.String("title", q.title);
  StringOrNull(w, "description", q.description);
  w.String("default_language", q.defaultLanguage);
  // Languages and form_elements are kept as raw JSON text and appended as they are; writing them
  // with String would turn the arrays into quoted strings.
  w.Member("languages") += q.languages;
  w.Member("form_elements") += q.formElements;
  w.String("created_at", IsoTime(q.createdAt));
  w.String("updated_at", IsoTime(q.updatedAt));
  w.Close();
  return out;
}

// Copies only the members that the body has. On creation the others keep the defaults of
// Questionnaire, and on update they keep their stored values. It checks nothing, so callers must
// run CheckElements and CheckLanguages first.
void Apply(Questionnaire& q, const Body& body) {
  if (body.has("title")) q.title = body.text("title");
  if (body.has("description")) q.description = body.text("description");
  if (body.has("default_language")) q.defaultLanguage = body.text("default_language");
  if (body.has("languages")) q.languages = body.raw("languages");
  if (body.has("form_elements")) q.formElements = body.raw("form_elements");
}

Reply NotFound() { return Fail(404, "Questionnaire not found."); }

}  // namespace

// Answers 400 at the first failed check, before an id is drawn or anything is stored, so a refused
// request leaves the account as it was.
Reply CreateQuestionnaire(State&, Account& a, const Call& call) {
  auto body = ParseBody(call.body, kCreateRules);
  if (!body) return Fail(400, body.error().text());
  if (auto ok = CheckElements(body->raw("form_elements")); !ok) return Fail(400, ok.error().text());
  if (auto ok = CheckLanguages(*body); !ok) return Fail(400, ok.error().text());
  Questionnaire q;
  q.uuid = NewUuid();
  q.createdAt = q.updatedAt = call.now;
  Apply(q, *body);
  // Stores a copy, so the local q is still whole for the answer below.
  a.questionnaires.push_back(q);
  return Json(201, QuestionnaireJson(q));
}

Reply ListQuestionnaires(State&, Account& a, const Call&) {
  std::vector<std::string> items;
  for (const Questionnaire& q : a.questionnaires) items.push_back(QuestionnaireJson(q));
  return Json(200, ListJson(items));
}

Reply GetQuestionnaire(State&, Account& a, const Call& call) {
  Questionnaire* q = a.findQuestionnaire(call.args[0]);
  if (!q) return NotFound();
  return Json(200, QuestionnaireJson(*q));
}

// Looks the questionnaire up before reading the body, so an unknown id gives 404 even when the
// body is bad too.
Reply UpdateQuestionnaire(State&, Account& a, const Call& call) {
  Questionnaire* q = a.findQuestionnaire(call.args[0]);
  if (!q) return NotFound();
  auto body = ParseBody(call.body, kUpdateRules);
  if (!body) return Fail(400, body.error().text());
  // Form elements are optional here, and CheckElements would take an absent list for an empty one
  // and refuse it.
  if (body->has("form_elements"))
    if (auto ok = CheckElements(body->raw("form_elements")); !ok) return Fail(400, ok.error().text());
  if (auto ok = CheckLanguages(*body); !ok) return Fail(400, ok.error().text());
  // Every check has passed by now. Applying any earlier could leave a half-changed questionnaire
  // behind a 400 answer.
  Apply(*q, *body);
  q->updatedAt = call.now;
  return Json(200, QuestionnaireJson(*q));
}

// The lookup serves only to tell 404 from 204, since erasing by uuid would silently do nothing for
// an unknown id. A second delete of the same id therefore answers 404.
Reply DeleteQuestionnaire(State&, Account& a, const Call& call) {
  if (!a.findQuestionnaire(call.args[0])) return NotFound();
  std::erase_if(a.questionnaires, [&](const Questionnaire& q) { return q.uuid == call.args[0]; });
  return NoContent();
}

}  // namespace vetra::sandbox
