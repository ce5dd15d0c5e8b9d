// The catalogue of the 40 methods and the rate card: fixed data, written to
// be read beside the route table in routes.cc. Entries are in registration
// order; each parameter description is a type word, " (required)" where the
// service requires the parameter, an em dash and a short text. The names of
// a cloud entry's parameters are exactly those of its route.
#include "cmd/vetra-app/help.h"

namespace vetra::app {

namespace {

// Builds the entry of a method answered without a Vetra route: vetra.signup and vetra.account use
// it. It has no parameter argument because neither method takes any, so Params stays empty, and so
// does Roundtrip. All three arguments are plain strings in the order method, duration, summary;
// swapping two of them still compiles and only shows in the help text.
methodDoc local(const char* method, const char* duration, const char* summary) {
  // Designated initializers must follow the order in which methodDoc declares its fields, or the
  // code does not compile. A field that is not named gets its default, so a new field in methodDoc
  // stays at that default in each entry until the three builders here set it.
  return methodDoc{.Method = method, .Plane = "local", .Kind = "utility", .Summary = summary,
                   .Duration = duration};
}

// Builds the entry of a method that goes to the service. The map is optional:
// vetra.list_workflows, vetra.billing_balance and others leave it out and get no parameters. Type
// and necessity are not separate fields but part of each description, as in "string (required) —
// Workflow UUID to delete.", so a wrong type word or a forgotten " (required)" compiles without
// complaint. A std::map also sorts its keys and keeps just one of two equal names, so a parameter
// listed twice silently loses one description.
methodDoc cloud(const char* method, const char* duration, const char* summary,
                std::map<std::string, std::string> params = {}) {
  // The map is taken by value and moved on, so an entry with many parameters, such as
  // vetra.create_workflow with its eleven, is not copied a second time here. The plane is always
  // "cloud" and the kind "utility"; a method of another plane or kind needs one of the other
  // builders.
  return methodDoc{.Method = method, .Plane = "cloud", .Kind = "utility", .Summary = summary,
                   .Params = std::move(params), .Duration = duration};
}

// Builds the entry for the help method itself. Its plane is "local" as with local(), and the kind
// "meta" is what sets it apart. The round trip comes before the summary here, while the other two
// builders have the summary third; since all four arguments are strings, an entry copied from
// local() needs its arguments put in the right places by hand.
methodDoc meta(const char* method, const char* duration, const char* roundtrip, const char* summary) {
  // The only builder that fills Roundtrip; in entries made by local() and cloud() the field keeps
  // its default.
  return methodDoc{.Method = method, .Plane = "local", .Kind = "meta", .Summary = summary,
                   .Duration = duration, .Roundtrip = roundtrip};
}

}  // namespace

// Returns the one table, built on the first call and shared after that; the language makes this
// first build happen once even with several threads. It holds 2 local, 37 cloud and 1 meta entry.
// Adjacent string literals are joined with nothing between them, so a line of prose has to end in
// its own space, while the list in expected_details breaks after "address," without one on purpose
// of the text. Defaults and limits named in the descriptions, such as "0–10 (default 3)", are
// words only; nothing in this table applies them.
const std::vector<methodDoc>& helpMethods() {
  // local(method, duration, summary), cloud(method, duration, summary,
  // {parameter: description}) and meta(method, duration, round trip,
  // summary), in registration order.
  static const std::vector<methodDoc> methods = {
      local("vetra.signup", "slow",
          "Get your own Vetra API key in ONE call — no email, no code, no human step. This signs a keyless "
          "request to Calyx's Vetra broker, which provisions a mailbox on Calyx infrastructure, registers a "
          "Vetra account, reads the emailed one-time code server-side, verifies it, and returns your "
          "account's api_key. The adapter caches {email, api_key} to $APP/secrets.json, and from then on "
          "EVERY other vetra.* method authenticates automatically (x-api-key) — you never handle the key or "
          "an inbox. Idempotent: the broker mints at most one account per Calyx identity, so a repeat call "
          "(or a fresh install) returns the SAME account. Run this ONCE before any other method. FREE — "
          "account creation costs nothing; you pay only per verification you run, and each account includes "
          "Vetra's 500 free full-KYC checks/month. The account (email + key) is retrievable any time via "
          "vetra.account. Takes no arguments."),
      local("vetra.account", "fast",
          "Retrieve your cached Vetra account — the email the broker provisioned for you and your api_key — "
          "plus a signed_up flag. Local, instant, FREE (reads $APP/secrets.json; no backend call). Use it "
          "to confirm you're signed up or to read your key. If signed_up is false, call vetra.signup first."),
      cloud("vetra.billing_balance", "fast",
          "Check your remaining Vetra credit balance (and auto-refill settings). FREE. Returns {balance, "
          "auto_refill_enabled, auto_refill_amount, auto_refill_threshold}. Verifications draw down this "
          "balance; check it before a batch of checks."),
      cloud("vetra.billing_topup", "fast",
          "Add credit to your Vetra balance. FREE call — returns a Stripe checkout URL "
          "(checkout_session_url) to present to the user; the charge happens on Stripe, not through Calyx.",
          {
              {"amount_in_dollars", "number (required) — Amount to add, USD. Minimum $50."},
              {"cancel_url", "string — URL the user returns to if they cancel the checkout."},
              {"success_url", "string — URL the user returns to after a successful payment."},
          }),
      cloud("vetra.create_workflow", "med",
          "Create a verification workflow — the reusable template that defines which checks a hosted "
          "session runs, in order. FREE to create; you're billed per feature only when a session actually "
          "runs it. Returns {uuid} — pass it as workflow_id to vetra.create_session. The v3 API takes a "
          "`features` ARRAY (in the order users complete them); each item is {feature, config?} where "
          "feature is one of OCR, NFC, LIVENESS, FACE_MATCH, PROOF_OF_ADDRESS, QUESTIONNAIRE, DOCUMENT_AI, "
          "PHONE_VERIFICATION, EMAIL_VERIFICATION, DATABASE_VALIDATION, AML, IP_ANALYSIS, AGE_ESTIMATION, "
          "KYB_REGISTRY, KYB_DOCUMENTS, KYB_KEY_PEOPLE. Example: "
          "[{\"feature\":\"OCR\"},{\"feature\":\"LIVENESS\","
          "\"config\":{\"face_liveness_method\":\"PASSIVE\"}},{\"feature\":\"FACE_MATCH\"}]. "
          "The API uses a strict field whitelist — any undeclared key (e.g. workflow_type) is a 400. Max 50 "
          "workflows per account.",
          {
              {"face_liveness_max_attempts", "int — Liveness submission limit, 1–3 (default 3)."},
              {"face_match_max_attempts", "int — Face-match submission limit, 1–3 (default 3)."},
              {"features",
               "object (required) — REQUIRED array (min 1) of {feature, config?, label?} in completion "
               "order. feature codes: OCR, NFC, LIVENESS, FACE_MATCH, PROOF_OF_ADDRESS, QUESTIONNAIRE, "
               "DOCUMENT_AI, PHONE_VERIFICATION, EMAIL_VERIFICATION, DATABASE_VALIDATION, AML, IP_ANALYSIS, "
               "AGE_ESTIMATION, KYB_*. config is per-feature (e.g. LIVENESS {face_liveness_method: "
               "PASSIVE|ACTIVE_3D|FLASHING}; FACE_MATCH {face_match_score_decline_threshold, "
               "face_match_score_review_threshold}; OCR {duplicated_user_action: "
               "NO_ACTION|REVIEW|DECLINE})."},
              {"is_default", "bool — Make this the account's default workflow."},
              {"is_desktop_allowed", "bool — Allow desktop browsers (default false)."},
              {"is_white_label_enabled", "bool — Hide Vetra branding on the hosted pages."},
              {"max_retry_attempts", "int — Retries after a decline, 0–10 (default 3)."},
              {"retry_window_days", "int — Retry counting period in days, 1–365 or null (default 7)."},
              {"session_expiration_time",
               "int — Seconds until a session expires, 3600–2419200 (default 604800)."},
              {"status", "string — draft | published (default published — omit to publish immediately)."},
              {"workflow_label", "string — Display name (max 50 chars; default 'ID Verification')."},
          }),
      cloud("vetra.list_workflows", "fast",
          "List your verification workflows with their features and total_price. FREE."),
      cloud("vetra.get_workflow", "fast", "Get one workflow by id. FREE.",
          {
              {"workflow_id", "string (required) — Workflow UUID (settings_uuid)."},
          }),
      cloud("vetra.update_workflow", "med",
          "Update a workflow (partial — send only the fields to change; same field set as create_workflow, "
          "e.g. a replacement `features` array, workflow_label, status, is_default). FREE.",
          {
              {"features",
               "object — Replacement features array ({feature, config?} items) — see create_workflow."},
              {"is_default", "bool — Make this the account's default workflow."},
              {"status", "string — draft | published."},
              {"workflow_id", "string (required) — Workflow UUID to update."},
              {"workflow_label", "string — New display name (max 50 chars)."},
          }),
      cloud("vetra.delete_workflow", "fast",
          "Delete a workflow. FREE. Existing sessions are unaffected. Returns 204.",
          {
              {"workflow_id", "string (required) — Workflow UUID to delete."},
          }),
      cloud("vetra.create_session", "med",
          "Start a hosted verification session for a user and get a URL to send them to. This is Vetra's "
          "recommended path for ID/liveness/face-match/AML/PoA/etc. — the user completes everything at the "
          "hosted URL, so you never handle document images yourself. COST is the sum of the features the "
          "workflow enables (e.g. a full KYC bundle ≈ $0.33/check; 500 full-KYC checks/month are free), "
          "charged to your Vetra balance when the session runs. Returns {session_id, session_token, url, "
          "status}. Poll vetra.get_decision or set a webhook for the result. Nested objects "
          "(contact_details, expected_details) are passed as JSON objects.",
          {
              {"callback",
               "string — Redirect URL after verification (Vetra appends verificationSessionId + status)."},
              {"callback_method", "string — initiator | completer | both."},
              {"contact_details",
               "object — {email, phone (E.164), send_notification_emails, email_lang} to pre-fill contact "
               "steps."},
              {"expected_details",
               "object — Expected "
               "{first_name,last_name,date_of_birth,gender,nationality,id_country,poa_country,address,"
               "identification_number,ip_address} "
               "— mismatch raises a warning."},
              {"language", "string — ISO 639-1 UI language."},
              {"metadata", "string — Custom JSON string stored with the session."},
              {"portrait_image",
               "string — Base64 reference portrait (max 1MB) for biometric_authentication workflows."},
              {"vendor_data", "string — Your own user identifier (ties the session to a user)."},
              {"workflow_id", "string (required) — Workflow UUID from vetra.create_workflow."},
          }),
      cloud("vetra.get_decision", "fast",
          "Get the full decision and extracted data for a session — status plus id_verifications, "
          "liveness_checks, face_matches, aml_screenings, phone/email verifications, poa_verifications, "
          "database_validations, ip_analyses, and reviews. FREE (reading results). Image URLs in the "
          "response expire after 60 minutes. Statuses: Not Started | In Progress | In Review | Approved | "
          "Declined | Abandoned | Expired | Resubmitted.",
          {
              {"session_id", "string (required) — Session id from vetra.create_session."},
          }),
      cloud("vetra.list_sessions", "fast", "List/filter your sessions (paginated). FREE.",
          {
              {"country", "string — Filter by ISO 3166-1 alpha-3 country code."},
              {"limit", "int — Max items to return (default 20)."},
              {"offset", "int — Items to skip (default 0)."},
              {"status", "string — Filter by status (Approved, Declined, In Review, ...)."},
              {"vendor_data", "string — Filter by your own user identifier."},
              {"workflow_id", "string — Filter by workflow UUID."},
          }),
      cloud("vetra.update_session_status", "med",
          "Manually override a session's status (approve/decline/resubmit) — the programmatic-review "
          "action. FREE. For Resubmitted, pass nodes_to_resubmit; the session must be Declined, In Review, "
          "or Abandoned.",
          {
              {"comment", "string — Reviewer note stored with the change."},
              {"email_address", "string — Required when send_email is true."},
              {"email_language", "string — Email language (default en)."},
              {"new_status", "string (required) — Approved | Declined | Resubmitted."},
              {"nodes_to_resubmit", "object — For Resubmitted: [{node_id, feature}] list of steps to redo."},
              {"send_email", "bool — Notify the user by email."},
              {"session_id", "string (required) — Session id to update."},
          }),
      cloud("vetra.delete_session", "fast",
          "Permanently delete a session and all its data. FREE. Returns 204.",
          {
              {"session_id", "string (required) — Session id to delete."},
          }),
      cloud("vetra.batch_delete_sessions", "med", "Delete many sessions at once by number (or all). FREE.",
          {
              {"delete_all", "bool — Delete ALL sessions (use with care)."},
              {"session_numbers", "object — Array of session numbers to delete."},
          }),
      cloud("vetra.share_session", "med",
          "Generate a share_token so a partner can import a finished session (B2B KYC reuse). FREE. Works "
          "only for finished sessions.",
          {
              {"session_id", "string (required) — Session id (must be finished)."},
          }),
      cloud("vetra.import_session", "med", "Import a session shared by a partner via its share_token. FREE.",
          {
              {"share_token", "string (required) — Token from the partner's vetra.share_session."},
              {"trust_review",
               "bool (required) — true keeps the original status; false sets it to In Review."},
              {"vendor_data", "string — Your own user identifier for the imported session."},
              {"workflow_id", "string (required) — Your workflow UUID to file the session under."},
          }),
      cloud("vetra.list_reviews", "fast",
          "List the manual-review activity for a session (status changes, notes). FREE.",
          {
              {"session_id", "string (required) — Session id whose reviews to list."},
          }),
      cloud("vetra.create_review", "med",
          "Add a manual review decision to a session (Approved/Declined/In Review). FREE.",
          {
              {"comment", "string — Reviewer note stored with the decision."},
              {"new_status", "string (required) — Approved | Declined | In Review."},
              {"session_id", "string (required) — Session id to review."},
          }),
      cloud("vetra.aml", "med",
          "Screen a person or company against sanctions, PEP, and adverse-media watchlists (standalone, no "
          "session). COST $0.20/check on your Vetra balance. Returns matches with scores and categories.",
          {
              {"country", "string — ISO alpha-3 nationality/registration country."},
              {"date_of_birth", "string — YYYY-MM-DD, narrows person matches."},
              {"entity_type", "string — person | company."},
              {"full_name", "string (required) — Full name of the person or company to screen."},
          }),
      cloud("vetra.database_validation", "med",
          "Cross-check identity fields against government / authoritative databases (standalone). COST from "
          "$0.05/check (1x1, single source) to $0.30 (2x2, two-source cross-validation); varies by "
          "country/source. Covers 1,000+ sources across 18+ countries.",
          {
              {"date_of_birth", "string — YYYY-MM-DD."},
              {"first_name", "string (required) — Given name as on the record."},
              {"identification_number", "string — National/personal/tax number where required."},
              {"issuing_state", "string (required) — ISO country whose database to check."},
              {"last_name", "string (required) — Family name as on the record."},
          }),
      cloud("vetra.email_send", "fast",
          "Send a one-time verification code to an email address. Part of email verification ($0.03 per "
          "completed verification, charged to your Vetra balance).",
          {
              {"email", "string (required) — Email address to send the code to."},
          }),
      cloud("vetra.email_check", "fast",
          "Verify the email OTP the user received. Completes an email verification ($0.03).",
          {
              {"code", "string (required) — Code the user received by email."},
              {"email", "string (required) — Same email as email_send."},
          }),
      cloud("vetra.phone_send", "fast",
          "Send a one-time code by SMS / WhatsApp / Telegram. Part of phone verification (from $0.03 per "
          "completed verification, varies by channel).",
          {
              {"channel", "string (required) — sms | whatsapp | telegram."},
              {"phone", "string (required) — Phone number in E.164 format."},
          }),
      cloud("vetra.phone_check", "fast",
          "Verify the phone OTP the user received. Completes a phone verification (from $0.03).",
          {
              {"code", "string (required) — Code the user received on the phone."},
              {"phone", "string (required) — Same phone as phone_send."},
          }),
      cloud("vetra.blocklist_add", "med",
          "Add a session's face/document/phone/email to your blocklist so future matches auto-flag "
          "(FACE_IN_BLOCKLIST, etc.). FREE.",
          {
              {"blocklist_document", "bool — Block the session's document."},
              {"blocklist_email", "bool — Block the session's email address."},
              {"blocklist_face", "bool — Block the session's face."},
              {"blocklist_phone", "bool — Block the session's phone number."},
              {"session_id", "string (required) — Session id whose items to block."},
          }),
      cloud("vetra.blocklist_remove", "med", "Remove items from your blocklist. FREE.",
          {
              {"session_id", "string (required) — Session id whose items to unblock."},
              {"unblock_document", "bool — Unblock the session's document."},
              {"unblock_email", "bool — Unblock the session's email address."},
              {"unblock_face", "bool — Unblock the session's face."},
              {"unblock_phone", "bool — Unblock the session's phone number."},
          }),
      cloud("vetra.blocklist_list", "fast", "List your blocklisted items. FREE.",
          {
              {"item_type", "string — face | document | phone | email (omit for all)."},
          }),
      cloud("vetra.create_questionnaire", "med",
          "Create a custom form (7 element types) to attach to a questionnaire_verification workflow. FREE.",
          {
              {"default_language", "string — Language code shown when the user's is not supported."},
              {"description", "string — Text shown above the form."},
              {"form_elements",
               "object (required) — Array of question objects ({element_type, label, is_required, "
               "options})."},
              {"languages", "object — Array of supported language codes."},
              {"title", "string (required) — Questionnaire title."},
          }),
      cloud("vetra.list_questionnaires", "fast", "List your questionnaires. FREE."),
      cloud("vetra.get_questionnaire", "fast", "Get one questionnaire. FREE.",
          {
              {"questionnaire_id", "string (required) — Questionnaire UUID."},
          }),
      cloud("vetra.update_questionnaire", "med", "Update a questionnaire (partial). FREE.",
          {
              {"form_elements", "object — Replacement array of question objects — see create_questionnaire."},
              {"questionnaire_id", "string (required) — Questionnaire UUID to update."},
              {"title", "string — New questionnaire title."},
          }),
      cloud("vetra.delete_questionnaire", "fast", "Delete a questionnaire. FREE. Returns 204.",
          {
              {"questionnaire_id", "string (required) — Questionnaire UUID to delete."},
          }),
      cloud("vetra.list_users", "fast",
          "List verified individuals (grouped by vendor_data) with status and session counts. FREE.",
          {
              {"country", "string — ISO 3166-1 alpha-3."},
              {"limit", "int — Results per page (max 200)."},
              {"offset", "int — Results to skip (default 0)."},
              {"search", "string — Search by name or vendor_data."},
              {"status", "string — Approved | Declined | In Review | Pending."},
          }),
      cloud("vetra.get_user", "fast", "Get one user by your vendor_data. FREE.",
          {
              {"vendor_data", "string (required) — Your own user identifier."},
          }),
      cloud("vetra.update_user", "med", "Update a user's display name / manual status / metadata. FREE.",
          {
              {"display_name", "string — Name shown for the user."},
              {"metadata", "object — Custom JSON metadata."},
              {"status", "string — Manual override: Approved | Declined | In Review."},
              {"vendor_data", "string (required) — Your own user identifier."},
          }),
      cloud("vetra.batch_delete_users", "med", "Delete many users by vendor_data (or all). FREE.",
          {
              {"delete_all", "bool — Delete ALL users (use with care)."},
              {"vendor_data_list", "object — Array of vendor_data strings."},
          }),
      cloud("vetra.get_webhook", "fast",
          "Get your webhook configuration (url, version, HMAC secret_shared_key, capture_method). FREE."),
      cloud("vetra.update_webhook", "med",
          "Set/rotate your webhook config programmatically — no console needed. FREE.",
          {
              {"capture_method", "string — mobile | desktop | both."},
              {"data_retention_months", "int — 1–120 months, or null for unlimited."},
              {"rotate_secret_key", "bool — true generates a new HMAC secret (old one invalidated)."},
              {"webhook_url", "string — Notification URL (null to disable)."},
              {"webhook_version", "string — v1 | v2 | v3 (v3 recommended)."},
          }),
      meta("vetra.help", "fast", "instant (local, no backend call)",
          "This document — methods grouped by plane (local vs cloud), with params, latency, and cost."),
  };
  // The reference stays good until the program ends and can be handed around without copying. Some
  // facts stand in more than one entry and have to change together: the feature codes appear in
  // both the summary and the features parameter of vetra.create_workflow, vetra.update_workflow
  // sends readers there for the item form, and vetra.create_session, vetra.aml, the e-mail and the
  // phone methods quote prices that pricing() lists again.
  return methods;
}

const pricingDoc& pricing() {
  // Prices are in dollars on the user's own balance, so FreeCredits is 0 and CreditCost empty; the
  // free checks are told in words. Row 1 is the sum of its parts: $0.15 for ID, $0.10 for passive
  // liveness, $0.05 for face match and $0.03 for device and IP make $0.33, so a change to row 2,
  // 4, 6 or 13 bears on it. In byte order "1 ·" comes before "10 ·", since a space sorts below a
  // digit, then 11 to 19, and only then "2 ·"; "note" comes last, after the digits.
  static const pricingDoc p = {
      .Model =
              "Pay-per-check on YOUR Vetra balance (the key is minted for you by vetra.signup in one call — "
              "no markup; Calyx's broker only handles the signup, it does not sit in the data path). "
              "Account creation, management, "
              "sessions/workflows/users/billing/blocklist/questionnaires/webhooks are FREE; you pay only "
              "for verifications you run. Every new account includes Vetra's 500 free full-KYC "
              "checks/month; face search is always free.",
      .FreeCredits = 0,
      .CreditUnit = "USD charged to your Vetra balance (top up via vetra.billing_topup, min $50)",
      .CreditCost = {},
      // In label order here; the document lists the keys in byte order.
      .CloudRateCard =
          {
            {"0 · signup / account / workflows / sessions-CRUD / users / billing / blocklist / "
             "questionnaires / webhooks",
             "FREE — you only pay per verification you run"},
            {"1 · Full KYC bundle (ID + passive liveness + face match + device&IP)",
             "$0.33/check · first 500/month FREE"},
            {"2 · ID verification (OCR + MRZ + authenticity, 4000+ docs / 220+ countries)", "$0.15/check"},
            {"3 · NFC ePassport chip reading (mobile only)", "$0.15/check"},
            {"4 · Passive liveness", "$0.10/check"},
            {"5 · Active liveness (3D / flashing)", "$0.15/check"},
            {"6 · Face match 1:1 (selfie ↔ document)", "$0.05/check"},
            {"7 · Face search 1:N (across your verified sessions)", "FREE"},
            {"8 · Age estimation (biometric)", "$0.10/check"},
            {"9 · Biometric authentication (re-verify returning user)", "$0.10/auth"},
            {"10 · Proof of address", "$0.20/check"},
            {"11 · AML screening (sanctions / PEP / adverse media)", "$0.20/check"},
            {"12 · AML ongoing monitoring", "$0.07/user/year"},
            {"13 · Device & IP analysis", "$0.03/check"},
            {"14 · Database validation (gov sources)", "from $0.05/check (1x1) · $0.30 (2x2)"},
            {"15 · Email verification (OTP)", "$0.03/check"},
            {"16 · Phone verification (SMS / WhatsApp / Telegram OTP)", "from $0.03/check"},
            {"17 · Hosted session",
             "= sum of the features its workflow enables (billed when the user completes it)"},
            {"18 · KYB business verification", "$2.00/business (+ $0.20/doc)"},
            {"19 · Transaction monitoring", "$0.02/transaction"},
            {"20 · Wallet screening / KYT", "$0.15/screening"},
            {"note · image APIs (ID scan, liveness, face match, face search, age, PoA)",
             "run these via vetra.create_session (hosted flow) — they upload images, so they aren't direct "
             "methods here"},
          },
  };
  // Like helpMethods(), this hands out one shared constant object, built on the first call and
  // valid until the program ends. There is no error to handle and nothing for the caller to free.
  // Changing the text means changing the initializer above, because the object is const and no
  // other code can fill in or correct a row later.
  return p;
}

}  // namespace vetra::app
