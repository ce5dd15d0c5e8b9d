// Users: the people behind sessions, grouped by the caller's vendor_data.
#include <algorithm>

#include "cmd/vetra-sandbox/body.h"
#include "cmd/vetra-sandbox/handlers.h"
#include "cmd/vetra-sandbox/listing.h"
#include "cmd/vetra-sandbox/sessions.h"
#include "cmd/vetra-sandbox/values.h"

namespace vetra::sandbox {
namespace {

// Null is accepted for each of these members and clears it. "Pending" is not a manual status: it
// is what the sessions yield when nothing has been decided.
constexpr Rule kUpdateRules[] = {
    {.name = "display_name", .type = Type::kString, .nullable = true, .maxLength = 100},
    {.name = "metadata", .type = Type::kObject, .nullable = true},
    {.name = "status", .type = Type::kString, .nullable = true, .choices = "Approved|Declined|In Review"},
};

// Neither member is required by itself; BatchDeleteUsers checks that at least one of them asks for
// something.
constexpr Rule kBatchDeleteRules[] = {
    {.name = "delete_all", .type = Type::kBool},
    {.name = "vendor_data_list", .type = Type::kArray},
};

// Unlike an update, the filter accepts "Pending", because it is compared with the status computed
// by View.
const Rule kStatusFilter{.name = "status", .type = Type::kString, .choices = "Approved|Declined|In Review|Pending"};

// What the user's sessions say, newest session deciding; a manual status
// overrides it.
struct UserView {
  std::string status = "Pending";
  std::string country;
  int64_t sessionCount = 0;
  int64_t firstSessionAt = 0;
  int64_t lastSessionAt = 0;
};

// Scans the sessions of the whole account and lets later ones overwrite earlier ones, so the
// result depends on a.sessions being in creation order.
UserView View(const Account& a, const User& u) {
  UserView v;
  for (const Session& s : a.sessions) {
    if (s.vendorData != u.vendorData) continue;
    ++v.sessionCount;
    if (!v.firstSessionAt) v.firstSessionAt = s.createdAt;
    v.lastSessionAt = s.createdAt;
    // A session without a country doesn't erase one learned earlier. With "MEX" first and ""
    // second, the country stays "MEX".
    if (!s.country.empty()) v.country = s.country;
    // Any other status, such as "Not Started", resets the result. A user with a Declined session
    // and then a fresh one is therefore Pending again.
    if (s.status == "Approved" || s.status == "Declined" || s.status == "In Review")
      v.status = s.status;
    else
      v.status = "Pending";
  }
  if (!u.manualStatus.empty()) v.status = u.manualStatus;
  return v;
}

// Writes both the effective status and the manual one, so a reader can tell an override from a
// status that follows the sessions.
std::string UserJson(const Account& a, const User& u) {
  UserView v = View(a, u);
  std::string out;
  json::ObjectWriter w(out);
  w.String("vendor_data", u.vendorData);
  StringOrNull(w, "display_name", u.displayName);
  w.String("status", v.status);
  StringOrNull(w, "manual_status", u.manualStatus);
  StringOrNull(w, "country", v.country);
  RawOrNull(w, "metadata", u.metadata);
  w.Int("session_count", v.sessionCount);
  // Zero means that no session was counted, and is written as null instead of as a date in 1970.
  if (v.lastSessionAt)
    w.String("last_session_at", IsoTime(v.lastSessionAt));
  else
    Null(w, "last_session_at");
  w.String("created_at", IsoTime(u.createdAt));
  w.Close();
  return out;
}

Reply UserNotFound() { return Fail(404, "User not found."); }

}  // namespace

// Filters first and pages afterwards, so the reported total is the number of matches and not of
// users. The order is that of the map, by vendor_data. View runs for each user and scans the
// sessions each time, so the cost grows with users times sessions.
Reply ListUsers(State&, Account& a, const Call& call) {
  auto page = ReadPage(call, 20, 200);
  if (!page) return Fail(400, page.error().text());
  std::string status = QueryValue(call, "status");
  if (!status.empty())
    if (auto ok = CheckQueryValue(kStatusFilter, status); !ok) return Fail(400, ok.error().text());
  std::string country = QueryValue(call, "country");
  std::string search = QueryValue(call, "search");
  // The pointers stay valid because a.users isn't changed while they are in use.
  std::vector<const User*> hits;
  for (const auto& [key, u] : a.users) {
    UserView v = View(a, u);
    if (!status.empty() && v.status != status) continue;
    if (!country.empty() && v.country != country) continue;
    if (!search.empty() && !ContainsFolded(u.vendorData, search) && !ContainsFolded(u.displayName, search)) continue;
    hits.push_back(&u);
  }
  std::vector<std::string> items;
  // With three hits, offset 1 and limit 1, only the second is written. An offset past the end
  // gives an empty page.
  for (size_t i = page->offset; i < hits.size() && items.size() < static_cast<size_t>(page->limit); ++i)
    items.push_back(UserJson(a, *hits[i]));
  return Json(200, PageJson(call, hits.size(), *page, items));
}

Reply GetUser(State&, Account& a, const Call& call) {
  auto it = a.users.find(call.args[0]);
  if (it == a.users.end()) return UserNotFound();
  return Json(200, UserJson(a, it->second));
}

// The user is looked up before the body is parsed, so an unknown user gives 404 even when the body
// is invalid.
Reply UpdateUser(State&, Account& a, const Call& call) {
  auto it = a.users.find(call.args[0]);
  if (it == a.users.end()) return UserNotFound();
  auto body = ParseBody(call.body, kUpdateRules);
  if (!body) return Fail(400, body.error().text());
  User& u = it->second;
  // present() is also true for a null member, which then arrives as empty text and clears the
  // field. An empty manualStatus lets the sessions decide again.
  if (body->present("display_name")) u.displayName = body->text("display_name");
  if (body->present("metadata")) u.metadata = body->raw("metadata");
  if (body->present("status")) u.manualStatus = body->text("status");
  return Json(200, UserJson(a, u));
}

Reply BatchDeleteUsers(State& st, Account& a, const Call& call) {
  auto body = ParseBody(call.body, kBatchDeleteRules);
  if (!body) return Fail(400, body.error().text());
  bool all = body->flag("delete_all");
  std::vector<std::string> names;
  if (body->has("vendor_data_list") && !StringElements(body->raw("vendor_data_list"), names))
    return Fail(400, "vendor_data_list: expected an array of strings");
  // An empty list counts as no list, so a request can't succeed without naming somebody or setting
  // delete_all.
  if (!all && names.empty()) return Fail(400, "vendor_data_list or delete_all is required");
  // delete_all wins over the list when both are given.
  auto gone = [&](const std::string& vendorData) {
    return all || std::find(names.begin(), names.end(), vendorData) != names.end();
  };
  // The count covers users only. Names that match nobody add nothing: "a", "b" and an unknown "zz"
  // give 2.
  size_t before = a.users.size();
  std::erase_if(a.users, [&](const auto& entry) { return gone(entry.first); });
  // A user's sessions go with the user.
  std::erase_if(a.sessions, [&](const Session& s) {
    // Sessions without vendor_data belong to no user and survive even delete_all. The share entry
    // has to go with its session, or it would point to one that no longer exists.
    bool drop = !s.vendorData.empty() && gone(s.vendorData);
    if (drop && !s.shareToken.empty()) st.shares.erase(s.shareToken);
    return drop;
  });
  std::string out;
  json::ObjectWriter(out).Int("deleted_count", static_cast<int64_t>(before - a.users.size())).Close();
  return Json(200, std::move(out));
}

}  // namespace vetra::sandbox
