// What the session handlers share: how a session is shown, how its status
// changes, and how the hosted flow completes it.
#pragma once

#include <string>
#include <string_view>

#include "cmd/vetra-sandbox/reply.h"
#include "cmd/vetra-sandbox/store.h"

namespace vetra::sandbox {

// "BASE/verify/TOKEN": the hosted page of a session.
std::string SessionUrl(std::string_view baseUrl, const Session& s);

// The short form used by create, list and import.
std::string SessionSummaryJson(std::string_view baseUrl, const Session& s);

// The full decision: the summary's fields, the session's inputs, every
// check list (empty until the session is completed) and its reviews.
std::string DecisionJson(std::string_view baseUrl, const Session& s);

std::string ReviewJson(const Review& r);

// Sets the status and records the change as a review.
Review& ChangeStatus(Account& a, Session& s, std::string_view newStatus, std::string_view comment,
                     std::string_view source, int64_t now);

// Completes a session as if its user had gone through the hosted flow:
// fills the check lists of the session's features with sample results that
// agree with outcome ("Approved", "Declined" or "In Review") and sets the
// status to it.
void CompleteSession(Account& a, Session& s, std::string_view outcome, int64_t now);

// A new session of the account with the next number, a fresh id and token;
// the caller fills the rest.
Session& AddSession(Account& a, int64_t now);

// Makes sure a user record exists for vendorData (when it is not empty).
void TouchUser(Account& a, std::string_view vendorData, std::string_view displayName, int64_t now);

Reply SessionNotFound();

}  // namespace vetra::sandbox
