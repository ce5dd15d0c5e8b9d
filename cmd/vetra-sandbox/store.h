// The sandbox's in-memory state: one account per broker caller, and inside
// each account the resources of the service (workflows, sessions, users,
// questionnaires, blocklist, webhook settings, credit, pending codes).
//
// Nothing is written to disk: a restart starts from nothing. Every access
// runs under the store's one mutex, so a handler sees and changes a
// consistent state and needs no locking of its own; handlers are quick, so
// the single lock costs nothing that matters here.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/mutex.h"

namespace vetra::sandbox {

// Credit that a new account starts with, in cents.
inline constexpr int64_t kStartingCreditCents = 1000;
// The one-time code that every sandbox e-mail and phone verification takes.
inline constexpr std::string_view kSandboxCode = "123456";

struct Workflow {
  std::string uuid;
  std::string label = "ID Verification";
  std::string status = "published";
  bool isDefault = false;
  std::string features;  // compact JSON array of {feature, config?, label?}
  int64_t faceLivenessMaxAttempts = 3;
  int64_t faceMatchMaxAttempts = 3;
  int64_t maxRetryAttempts = 3;
  std::optional<int64_t> retryWindowDays = 7;
  int64_t sessionExpirationTime = 604800;
  bool isDesktopAllowed = false;
  bool isWhiteLabelEnabled = false;
  int64_t createdAt = 0;
};

struct Review {
  int64_t id = 0;
  std::string previousStatus;
  std::string newStatus;
  std::string comment;
  std::string source;  // "api", "status_update" or "hosted_page"
  int64_t createdAt = 0;
};

struct Session {
  std::string id;
  int64_t number = 0;
  std::string token;
  std::string workflowId;
  std::string features;  // the workflow's features when the session was made
  std::string status = "Not Started";
  std::string vendorData;
  std::string callback;
  std::string callbackMethod;
  std::string language;
  std::string metadata;        // raw JSON as given, "" when absent
  std::string contactDetails;  // raw JSON object, "" when absent
  std::string expectedDetails; // raw JSON object, "" when absent
  std::string country;         // expected_details.id_country, else nationality
  std::string shareToken;
  // Once the user has gone through the hosted flow: the decision's check
  // lists by name ("id_verifications", ...), each a compact JSON array.
  std::map<std::string, std::string> checks;
  std::vector<Review> reviews;
  int64_t createdAt = 0;
  int64_t completedAt = 0;
};

struct User {
  std::string vendorData;
  std::string displayName;
  std::string manualStatus;  // "" when the status follows the sessions
  std::string metadata;      // raw JSON object, "" when unset
  int64_t createdAt = 0;
};

struct Questionnaire {
  std::string uuid;
  std::string title;
  std::string description;
  std::string defaultLanguage = "en";
  std::string languages = "[\"en\"]";  // compact JSON array
  std::string formElements;            // compact JSON array
  int64_t createdAt = 0;
  int64_t updatedAt = 0;
};

struct BlockItem {
  int64_t id = 0;
  std::string itemType;  // face, document, phone or email
  std::string sessionId;
  std::string value;     // what is blocked, as far as the sandbox knows it
  int64_t createdAt = 0;
};

struct Webhook {
  std::string url;  // "" when off
  std::string version = "v3";
  std::string secret;
  std::string captureMethod = "both";
  std::optional<int64_t> dataRetentionMonths;
};

struct PendingCode {
  std::string requestId;
  std::string channel;  // "email", or the phone channel
  int attempts = 0;
};

struct Account {
  std::string caller;  // the broker caller id (base64 public key)
  std::string email;
  std::string apiKey;
  int64_t createdAt = 0;
  int64_t balanceCents = kStartingCreditCents;
  std::vector<Workflow> workflows;  // in creation order
  std::vector<Session> sessions;    // in creation order
  std::map<std::string, User> users;  // by vendor_data
  std::vector<Questionnaire> questionnaires;
  std::vector<BlockItem> blocklist;
  Webhook webhook;
  std::map<std::string, PendingCode> emailCodes;  // by address
  std::map<std::string, PendingCode> phoneCodes;  // by number
  int64_t nextSessionNumber = 1;
  int64_t nextId = 1;  // reviews and blocklist items

  Workflow* findWorkflow(std::string_view uuid);
  Session* findSession(std::string_view id);
  Session* findSessionByToken(std::string_view token);
  Questionnaire* findQuestionnaire(std::string_view uuid);
};

// Where a shared session lives.
struct ShareRef {
  std::string apiKey;
  std::string sessionId;
};

struct State {
  std::map<std::string, std::string> keyByCaller;
  std::map<std::string, Account> accounts;  // by API key
  std::map<std::string, ShareRef> shares;   // by share token
};

// The outcome of a broker signup.
struct Minted {
  std::string email;
  std::string apiKey;
  bool created = false;  // false when the caller already had an account
};

class Store {
 public:
  // Finds the caller's account, or creates it with a fresh e-mail address
  // and API key.
  Minted Mint(const std::string& caller, int64_t now);

  // Runs fn under the lock with the state and the account of apiKey.
  // Returns false, without running fn, when no account has that key.
  bool WithAccount(const std::string& apiKey, const std::function<void(State&, Account&)>& fn);

  // Runs fn under the lock with the whole state.
  void With(const std::function<void(State&)>& fn);

 private:
  base::Mutex mu_;
  State state_ GUARDED_BY(mu_);
};

}  // namespace vetra::sandbox
