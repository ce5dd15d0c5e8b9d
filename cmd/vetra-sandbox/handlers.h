// The handlers of the service's routes, one file per resource kind. Each
// runs under the store's lock (see router.h) and answers as the service
// does: JSON bodies, 201 for a created resource, 204 for a deletion, 400
// for a malformed body, 404 for an unknown id.
#pragma once

#include <optional>

#include "cmd/vetra-sandbox/router.h"

namespace vetra::sandbox {

// billing.cc
// Takes the price of a paid check from the balance; when the balance does
// not cover it, nothing is taken and the 402 answer comes back.
std::optional<Reply> Charge(Account& a, int64_t cents);
Reply BillingBalance(State&, Account&, const Call&);
Reply BillingTopup(State&, Account&, const Call&);

// workflows.cc
Reply CreateWorkflow(State&, Account&, const Call&);
Reply ListWorkflows(State&, Account&, const Call&);
Reply GetWorkflow(State&, Account&, const Call&);
Reply UpdateWorkflow(State&, Account&, const Call&);
Reply DeleteWorkflow(State&, Account&, const Call&);

// sessions.cc
Reply CreateSession(State&, Account&, const Call&);
Reply GetDecision(State&, Account&, const Call&);
Reply ListSessions(State&, Account&, const Call&);
Reply DeleteSession(State&, Account&, const Call&);
Reply BatchDeleteSessions(State&, Account&, const Call&);

// session_review.cc
Reply UpdateSessionStatus(State&, Account&, const Call&);
Reply ListReviews(State&, Account&, const Call&);
Reply CreateReview(State&, Account&, const Call&);

// session_share.cc
Reply ShareSession(State&, Account&, const Call&);
Reply ImportSession(State&, Account&, const Call&);

// screening.cc
Reply Aml(State&, Account&, const Call&);
Reply DatabaseValidation(State&, Account&, const Call&);

// codes.cc
Reply EmailSend(State&, Account&, const Call&);
Reply EmailCheck(State&, Account&, const Call&);
Reply PhoneSend(State&, Account&, const Call&);
Reply PhoneCheck(State&, Account&, const Call&);

// blocklist.cc
Reply BlocklistAdd(State&, Account&, const Call&);
Reply BlocklistRemove(State&, Account&, const Call&);
Reply BlocklistList(State&, Account&, const Call&);

// questionnaires.cc
Reply CreateQuestionnaire(State&, Account&, const Call&);
Reply ListQuestionnaires(State&, Account&, const Call&);
Reply GetQuestionnaire(State&, Account&, const Call&);
Reply UpdateQuestionnaire(State&, Account&, const Call&);
Reply DeleteQuestionnaire(State&, Account&, const Call&);

// users.cc
Reply ListUsers(State&, Account&, const Call&);
Reply GetUser(State&, Account&, const Call&);
Reply UpdateUser(State&, Account&, const Call&);
Reply BatchDeleteUsers(State&, Account&, const Call&);

// webhook.cc
Reply GetWebhook(State&, Account&, const Call&);
Reply UpdateWebhook(State&, Account&, const Call&);

}  // namespace vetra::sandbox
