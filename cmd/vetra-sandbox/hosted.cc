/*
 * Builds the browser pages for hosted verification and for checkout receipts. A session page is
 * found by its token across the accounts and offers a form while the session is open; posting that
 * form completes the session with the chosen outcome. Both steps go through WithSession, which
 * runs their work inside the store's With call, so the reply is composed there and handed out
 * afterwards.
 */
#include "cmd/vetra-sandbox/hosted.h"

#include "cmd/vetra-sandbox/features.h"
#include "cmd/vetra-sandbox/sessions.h"

namespace vetra::sandbox {
namespace {

// Covers both kinds of quotes, so the result fits in attribute values as well as in text.
std::string Escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Escapes the title but inserts inner as it is, since that carries markup; callers must escape the
// values they put into it.
Reply Html(int status, std::string_view title, std::string_view inner) {
  Reply r;
  r.status = status;
  r.contentType = "text/html; charset=utf-8";
  r.body = "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>" + Escape(title) +
           "</title></head>\n<body style=\"font-family: sans-serif; max-width: 40em; margin: 2em auto\">\n<h1>" +
           Escape(title) + "</h1>\n" + std::string(inner) + "\n</body></html>\n";
  return r;
}

// Finds the session of a token in any account.
template <class F>
bool WithSession(Store& store, std::string_view token, F&& fn) {
  // Tells an unknown token apart from a handled one, because fn returns nothing. The scan stops at
  // the first match, and the references passed to fn should not be kept after it returns.
  bool found = false;
  store.With([&](State& st) {
    for (auto& [key, account] : st.accounts) {
      if (Session* s = account.findSessionByToken(token)) {
        fn(account, *s);
        found = true;
        return;
      }
    }
  });
  return found;
}

// Decides both whether the form is shown and whether a posted outcome is accepted, so the two
// cannot disagree.
bool Open(const Session& s) {
  return s.status == "Not Started" || s.status == "In Progress" || s.status == "Resubmitted";
}

Reply NoSuchSession() { return Html(404, "Session not found", "<p>This verification link is not valid.</p>"); }

}  // namespace

Reply HostedPage(Store& store, std::string_view token) {
  Reply reply;
  bool found = WithSession(store, token, [&](Account&, Session& s) {
    std::string inner = "<p>Vetra sandbox, session " + std::to_string(s.number) + ". Status: <b>" +
                        Escape(s.status) + "</b>.</p>\n<p>Checks of this workflow:";
    for (const std::string& code : FeatureCodes(s.features)) inner += ' ' + Escape(code);
    inner += "</p>\n";
    if (Open(s)) {
      // The form names no action, so the browser posts it back to the page's own address, which
      // carries the token.
      inner +=
          "<p>Nothing is scanned here: choose how the verification ends.</p>\n<form method=\"post\">\n"
          "<button name=\"outcome\" value=\"Approved\">Approve</button>\n"
          "<button name=\"outcome\" value=\"Declined\">Decline</button>\n"
          "<button name=\"outcome\" value=\"In Review\">Send to review</button>\n</form>";
    } else {
      inner += "<p>This verification is finished.</p>";
    }
    reply = Html(200, "Identity verification", inner);
  });
  return found ? reply : NoSuchSession();
}

Reply HostedComplete(Store& store, std::string_view token, std::string_view outcome, int64_t now) {
  // Tested before the lookup: a wrong outcome gives 400 even when the token is unknown.
  if (outcome != "Approved" && outcome != "Declined" && outcome != "In Review")
    return Html(400, "Unknown outcome", "<p>Choose Approved, Declined or In Review.</p>");
  Reply reply;
  bool found = WithSession(store, token, [&](Account& a, Session& s) {
    // Sits in the same With call as the completion, so of two posts for one session the later one
    // finds it finished and gets the 409.
    if (!Open(s)) {
      reply = Html(409, "Already finished", "<p>This verification is already " + Escape(s.status) + ".</p>");
      return;
    }
    CompleteSession(a, s, outcome, now);
    // Reads the status after CompleteSession, so the page shows what was stored.
    reply = Html(200, "Thank you", "<p>The verification is complete: <b>" + Escape(s.status) +
                                       "</b>. The decision is now available through the API.</p>");
  });
  return found ? reply : NoSuchSession();
}

// Looks nothing up: the id is just echoed, escaped, and an unknown one gets the same page.
Reply CheckoutPage(std::string_view id) {
  return Html(200, "Payment received",
              "<p>Checkout " + Escape(id) + " is paid. The sandbox credits top-ups at once; no card is charged.</p>");
}

}  // namespace vetra::sandbox
