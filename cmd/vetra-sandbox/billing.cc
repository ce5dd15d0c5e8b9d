// Credit: the balance and its top-up. The sandbox has no payment step: a
// top-up is paid at once, and its checkout link only shows a receipt page.
#include <cmath>

#include "cmd/vetra-sandbox/body.h"
#include "cmd/vetra-sandbox/handlers.h"

namespace vetra::sandbox {
namespace {

// Both limits are in cents: 5000 is $50 and 10'000'000 is $100000. BillingTopup spells the dollar
// amounts out in its error texts, so change them together.
constexpr int64_t kMinimumTopupCents = 5000;
constexpr int64_t kMaximumTopupCents = 10'000'000;

constexpr Rule kTopupRules[] = {
    {.name = "amount_in_dollars", .type = Type::kNumber, .required = true},
    {.name = "cancel_url", .type = Type::kString},
    {.name = "success_url", .type = Type::kString},
};

std::string BalanceJson(const Account& a) {
  std::string out;
  json::ObjectWriter w(out);
  w.Member("balance") += Money(a.balanceCents);
  w.String("currency", "USD");
  w.Bool("auto_refill_enabled", false);
  Null(w, "auto_refill_amount");
  Null(w, "auto_refill_threshold");
  w.Close();
  return out;
}

}  // namespace

// Returns nothing when the charge went through, and otherwise the 402 reply for the caller to
// send, with the balance untouched. A balance equal to the cost is enough and ends at 0.
std::optional<Reply> Charge(Account& a, int64_t cents) {
  if (a.balanceCents < cents)
    return Fail(402, "insufficient credit: the balance is " + Dollars(a.balanceCents) + " and this check costs " +
                         Dollars(cents) + "; top up with vetra.billing_topup");
  a.balanceCents -= cents;
  return std::nullopt;
}

Reply BillingBalance(State&, Account& a, const Call&) { return Json(200, BalanceJson(a)); }

Reply BillingTopup(State&, Account& a, const Call& call) {
  auto body = ParseBody(call.body, kTopupRules);
  if (!body) return Fail(400, body.error().text());
  double dollars = body->number("amount_in_dollars");
  // The negated comparison also refuses a NaN, which would slip through a plain "less than" test.
  if (!(dollars * 100 >= kMinimumTopupCents)) return Fail(400, "amount_in_dollars: the minimum top-up is $50");
  // This must come before the rounding: a number such as 1e999 reads as infinity, and llround has
  // no defined result for it.
  if (dollars * 100 > kMaximumTopupCents) return Fail(400, "amount_in_dollars: the maximum top-up is $100000");
  // Rounds to the nearest cent, so 50.129 becomes 5013. The reply reports this rounded amount, not
  // the one that was sent.
  int64_t cents = std::llround(dollars * 100);
  // The credit is added before the reply is built, so the "balance" member already includes the
  // top-up.
  a.balanceCents += cents;
  std::string id = "cs_sandbox_" + RandomHex(12);
  std::string out;
  json::ObjectWriter w(out);
  w.String("checkout_session_id", id);
  w.String("checkout_session_url", call.baseUrl + "/checkout/" + id);
  w.Member("amount_in_dollars") += Money(cents);
  w.String("status", "paid");
  w.String("message", "sandbox: paid at once, no card needed");
  w.Member("balance") += Money(a.balanceCents);
  StringOrNull(w, "success_url", body->text("success_url"));
  StringOrNull(w, "cancel_url", body->text("cancel_url"));
  w.Close();
  return Json(200, std::move(out));
}

}  // namespace vetra::sandbox
