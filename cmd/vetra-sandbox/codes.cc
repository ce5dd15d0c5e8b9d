// E-mail and phone verification by one-time code. The sandbox sends
// nothing: every code it "sends" is kSandboxCode. A code allows three wrong
// tries, and a completed verification is paid.
#include "cmd/vetra-sandbox/body.h"
#include "cmd/vetra-sandbox/handlers.h"

namespace vetra::sandbox {
namespace {

// Taken on an approved check, not on sending, so wrong tries and resent codes are free.
constexpr int64_t kVerificationCents = 3;
constexpr int kMaxAttempts = 3;

constexpr Rule kEmailSendRules[] = {
    {.name = "email", .type = Type::kString, .required = true, .maxLength = 254},
};
constexpr Rule kEmailCheckRules[] = {
    {.name = "code", .type = Type::kString, .required = true, .maxLength = 12},
    {.name = "email", .type = Type::kString, .required = true, .maxLength = 254},
};
constexpr Rule kPhoneSendRules[] = {
    {.name = "channel", .type = Type::kString, .required = true, .choices = "sms|whatsapp|telegram"},
    {.name = "phone", .type = Type::kString, .required = true},
};
constexpr Rule kPhoneCheckRules[] = {
    {.name = "code", .type = Type::kString, .required = true, .maxLength = 12},
    {.name = "phone", .type = Type::kString, .required = true},
};

bool IsEmail(std::string_view s) {
  size_t at = s.find('@');
  return at != std::string_view::npos && at > 0 && s.find('@', at + 1) == std::string_view::npos &&
         s.find('.', at + 2) != std::string_view::npos && s.back() != '.' && s.find(' ') == std::string_view::npos;
}

// E.164: a plus sign and 8 to 15 digits, the first not zero.
bool IsE164(std::string_view s) {
  // The sizes include the plus sign, so 8 to 15 digits become 9 to 16 characters. The size test
  // comes first because it makes s[0] and s[1] valid.
  if (s.size() < 9 || s.size() > 16 || s[0] != '+' || s[1] == '0') return false;
  for (char c : s.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

Reply Sent(const PendingCode& p, std::string_view to) {
  std::string out;
  json::ObjectWriter w(out);
  w.String("request_id", p.requestId);
  w.String("status", "Success");
  w.String("channel", p.channel);
  w.String("to", to);
  w.String("message", "code sent (sandbox: the code is always " + std::string(kSandboxCode) + ")");
  w.Close();
  return Json(200, std::move(out));
}

// Checks a code against the pending one for key, and settles the outcome.
Reply Check(Account& a, std::map<std::string, PendingCode>& pending, const std::string& key,
            std::string_view keyName, const std::string& code) {
  std::string out;
  json::ObjectWriter w(out);
  auto it = pending.find(key);
  // An unknown, used-up or already verified key gets the same answer, as a 200 and not an error
  // status.
  if (it == pending.end()) {
    w.String("status", "Expired or Not Found");
    w.String(keyName, key);
    w.String("message", "no code is pending for this " + std::string(keyName) + "; send one first");
    w.Close();
    return Json(200, std::move(out));
  }
  // Read before the outcome is settled, because erasing the entry below invalidates the iterator.
  w.String("request_id", it->second.requestId);
  w.String(keyName, key);
  if (code == kSandboxCode) {
    // Charging comes before the erase. When the credit does not cover the price, the 402 goes out,
    // the half-written body is dropped and the code stays pending with its tries untouched, so the
    // caller can top up and repeat the check.
    if (auto fail = Charge(a, kVerificationCents)) return *fail;
    pending.erase(it);
    w.String("status", "Approved");
    w.String("message", "verified");
    w.Member("charged") += Money(kVerificationCents);
  } else if (++it->second.attempts >= kMaxAttempts) {
    // The count was raised in the stored entry by the condition above. The first and second wrong
    // codes leave 2 and 1 tries; the third reaches kMaxAttempts and removes the entry, so a new
    // code has to be sent.
    pending.erase(it);
    w.String("status", "Declined");
    w.String("message", "wrong code; no tries left, send a new code");
  } else {
    w.String("status", "Declined");
    w.String("message", "wrong code; " + std::to_string(kMaxAttempts - it->second.attempts) + " tries left");
  }
  w.Close();
  return Json(200, std::move(out));
}

}  // namespace

Reply EmailSend(State&, Account& a, const Call& call) {
  auto body = ParseBody(call.body, kEmailSendRules);
  if (!body) return Fail(400, body.error().text());
  std::string email = body->text("email");
  if (!IsEmail(email)) return Fail(400, "email: not a valid e-mail address");
  // Sending again overwrites the pending entry, giving a new request id and a full set of tries.
  PendingCode& p = a.emailCodes[email] = PendingCode{NewUuid(), "email", 0};
  return Sent(p, email);
}

// The address format is not tested here: a malformed address has no pending entry and ends as
// "Expired or Not Found".
Reply EmailCheck(State&, Account& a, const Call& call) {
  auto body = ParseBody(call.body, kEmailCheckRules);
  if (!body) return Fail(400, body.error().text());
  return Check(a, a.emailCodes, body->text("email"), "email", body->text("code"));
}

Reply PhoneSend(State&, Account& a, const Call& call) {
  auto body = ParseBody(call.body, kPhoneSendRules);
  if (!body) return Fail(400, body.error().text());
  std::string phone = body->text("phone");
  if (!IsE164(phone)) return Fail(400, "phone: expected E.164 format, such as +14155550123");
  // Keyed by number alone, so a code sent over a second channel replaces the one from the first.
  PendingCode& p = a.phoneCodes[phone] = PendingCode{NewUuid(), body->text("channel"), 0};
  return Sent(p, phone);
}

Reply PhoneCheck(State&, Account& a, const Call& call) {
  auto body = ParseBody(call.body, kPhoneCheckRules);
  if (!body) return Fail(400, body.error().text());
  return Check(a, a.phoneCodes, body->text("phone"), "phone", body->text("code"));
}

}  // namespace vetra::sandbox
