/*
 * Creates accounts, finds them by API key and lends them to callbacks. Store's methods hold the
 * one mutex for their whole run, callbacks included, while Account's finders take no lock and rely
 * on the caller holding it.
 */
#include "cmd/vetra-sandbox/store.h"

#include <algorithm>

#include "cmd/vetra-sandbox/reply.h"

namespace vetra::sandbox {
namespace {

// Linear search for the first match, null when there is none. The pointer aims into the vector, so
// adding or erasing items can invalidate it.
template <class T, class F>
T* FindIn(std::vector<T>& items, F&& match) {
  auto it = std::find_if(items.begin(), items.end(), match);
  return it == items.end() ? nullptr : &*it;
}

}  // namespace

Workflow* Account::findWorkflow(std::string_view uuid) {
  return FindIn(workflows, [&](const Workflow& w) { return w.uuid == uuid; });
}

Session* Account::findSession(std::string_view id) {
  return FindIn(sessions, [&](const Session& s) { return s.id == id; });
}

Session* Account::findSessionByToken(std::string_view token) {
  return FindIn(sessions, [&](const Session& s) { return s.token == token; });
}

Questionnaire* Account::findQuestionnaire(std::string_view uuid) {
  return FindIn(questionnaires, [&](const Questionnaire& q) { return q.uuid == uuid; });
}

Minted Store::Mint(const std::string& caller, int64_t now) {
  base::MutexLock lock(mu_);
  if (auto it = state_.keyByCaller.find(caller); it != state_.keyByCaller.end()) {
    // Both maps are filled together below, so a known caller's key has an account.
    const Account& a = state_.accounts.at(it->second);
    return {a.email, a.apiKey, false};
  }
  Account a;
  a.caller = caller;
  // Under UseFixedSequence the order of these RandomHex draws decides the values; reordering them
  // changes every minted key.
  a.apiKey = "vsk_sandbox_" + RandomHex(20);
  a.email = "calyx-" + RandomHex(5) + "@sandbox.vetra.example";
  a.createdAt = now;
  a.webhook.secret = RandomHex(24);
  // Copied out before the account is moved into the map.
  Minted m{a.email, a.apiKey, true};
  state_.keyByCaller[caller] = a.apiKey;
  state_.accounts.emplace(a.apiKey, std::move(a));
  return m;
}

bool Store::WithAccount(const std::string& apiKey, const std::function<void(State&, Account&)>& fn) {
  base::MutexLock lock(mu_);
  auto it = state_.accounts.find(apiKey);
  if (it == state_.accounts.end()) return false;
  fn(state_, it->second);
  return true;
}

void Store::With(const std::function<void(State&)>& fn) {
  base::MutexLock lock(mu_);
  fn(state_);
}

}  // namespace vetra::sandbox
