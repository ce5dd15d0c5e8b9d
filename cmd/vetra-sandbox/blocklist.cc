// The blocklist: faces, documents, phones and e-mail addresses taken from a
// session, so that later sessions that show them are flagged.
#include "cmd/vetra-sandbox/body.h"
#include "cmd/vetra-sandbox/handlers.h"
#include "cmd/vetra-sandbox/listing.h"
#include "cmd/vetra-sandbox/samples.h"

namespace vetra::sandbox {
namespace {

// The flag names are "blocklist_" plus an entry of kItemTypes, which is how BlocklistAdd builds
// them. A type without its rule here could never be set, because ParseBody refuses unknown fields.
constexpr Rule kAddRules[] = {
    {.name = "blocklist_document", .type = Type::kBool},
    {.name = "blocklist_email", .type = Type::kBool},
    {.name = "blocklist_face", .type = Type::kBool},
    {.name = "blocklist_phone", .type = Type::kBool},
    {.name = "session_id", .type = Type::kString, .required = true},
};
constexpr Rule kRemoveRules[] = {
    {.name = "session_id", .type = Type::kString, .required = true},
    {.name = "unblock_document", .type = Type::kBool},
    {.name = "unblock_email", .type = Type::kBool},
    {.name = "unblock_face", .type = Type::kBool},
    {.name = "unblock_phone", .type = Type::kBool},
};
const Rule kItemTypeFilter{.name = "item_type", .type = Type::kString, .choices = "face|document|phone|email"};

// This order is also the order in which BlocklistAdd creates items. A new type needs an entry
// here, a rule in both lists above, a choice in kItemTypeFilter and a branch in ValueOf, which
// otherwise treats it as a face.
constexpr std::string_view kItemTypes[] = {"face", "document", "phone", "email"};

std::string ItemJson(const BlockItem& b) {
  std::string out;
  json::ObjectWriter w(out);
  w.Int("id", b.id);
  w.String("item_type", b.itemType);
  w.String("value", b.value);
  w.String("session_id", b.sessionId);
  w.String("created_at", IsoTime(b.createdAt));
  w.Close();
  return out;
}

// What the sandbox blocks for an item type of a session.
std::string ValueOf(const Session& s, std::string_view type) {
  Person p = PersonOf(s.expectedDetails, s.contactDetails);
  if (type == "document") return p.documentNumber;
  if (type == "phone") return p.phone;
  if (type == "email") return p.email;
  // A face has no text of its own, so the session number stands in for it: session 7 gives "face
  // of session 7".
  return "face of session " + std::to_string(s.number);
}

}  // namespace

Reply BlocklistAdd(State&, Account& a, const Call& call) {
  auto body = ParseBody(call.body, kAddRules);
  if (!body) return Fail(400, body.error().text());
  const Session* s = a.findSession(body->text("session_id"));
  if (!s) return Fail(400, "session_id: no session with this id");
  bool any = false;
  // Looks at all flags before anything is stored, so a request that sets none, or sets them all to
  // false, is refused and not answered with an empty result.
  for (std::string_view type : kItemTypes) any |= body->flag("blocklist_" + std::string(type));
  if (!any) return Fail(400, "nothing to block: set blocklist_face, blocklist_document, blocklist_phone or blocklist_email");
  std::vector<std::string> added;
  for (std::string_view type : kItemTypes) {
    if (!body->flag("blocklist_" + std::string(type))) continue;
    bool already = false;
    // An item counts as a duplicate by session and type, not by value. Two sessions with the same
    // phone number each get an entry, while repeating a request for one session adds nothing.
    for (const BlockItem& b : a.blocklist) already |= b.sessionId == s->id && b.itemType == type;
    if (already) continue;
    // The id is drawn only after the duplicate check, so skipped types use up no ids. The value is
    // worked out now and stored with the item.
    BlockItem b{a.nextId++, std::string(type), s->id, ValueOf(*s, type), call.now};
    // The JSON has to be made first, as the next line moves the item's strings away.
    added.push_back(ItemJson(b));
    a.blocklist.push_back(std::move(b));
  }
  std::string out;
  json::ObjectWriter w(out);
  w.Member("added") += JsonArray(added);
  w.Close();
  return Json(200, std::move(out));
}

// The session is not looked up, unlike in BlocklistAdd. An id that matches no item is no error and
// gives a removed_count of 0.
Reply BlocklistRemove(State&, Account& a, const Call& call) {
  auto body = ParseBody(call.body, kRemoveRules);
  if (!body) return Fail(400, body.error().text());
  std::string id = body->text("session_id");
  bool any = false;
  for (std::string_view type : kItemTypes) any |= body->flag("unblock_" + std::string(type));
  if (!any) return Fail(400, "nothing to unblock: set unblock_face, unblock_document, unblock_phone or unblock_email");
  size_t before = a.blocklist.size();
  std::erase_if(a.blocklist, [&](const BlockItem& b) {
    // The stored type leads back to its flag: an item of type "phone" goes only when unblock_phone
    // is true and the session matches.
    return b.sessionId == id && body->flag("unblock_" + b.itemType);
  });
  std::string out;
  // Counts by size: five items before and three after give 2.
  json::ObjectWriter(out).Int("removed_count", static_cast<int64_t>(before - a.blocklist.size())).Close();
  return Json(200, std::move(out));
}

Reply BlocklistList(State&, Account& a, const Call& call) {
  std::string type = QueryValue(call, "item_type");
  // An empty item_type means no filter. Any other text must be one of the four types, so a
  // misspelt type gets a 400 and not an empty list.
  if (!type.empty())
    if (auto ok = CheckQueryValue(kItemTypeFilter, type); !ok) return Fail(400, ok.error().text());
  std::vector<std::string> items;
  for (const BlockItem& b : a.blocklist)
    if (type.empty() || b.itemType == type) items.push_back(ItemJson(b));
  return Json(200, ListJson(items));
}

}  // namespace vetra::sandbox
