// The route table of the service, in the order of its method catalogue.
#include "cmd/vetra-sandbox/handlers.h"

namespace vetra::sandbox {
namespace {

// FindRoute scans all rows and prefers fewer captures, so a literal path such as "/users/delete/"
// need not stand before "/users/{vendor_data}/". Order still matters in two ways: it settles a tie
// between equal capture counts, and it sets the order of the allowed methods reported for a wrong
// method. Each handler reads its captures by position from Call::args, so the order of the
// captures in a template is part of the agreement with its handler, while the names in braces are
// not looked at.
constexpr Route kRoutes[] = {
    {"GET", "/billing/balance/", BillingBalance},
    {"POST", "/billing/top-up/", BillingTopup},
    {"POST", "/workflows/", CreateWorkflow},
    {"GET", "/workflows/", ListWorkflows},
    {"GET", "/workflows/{workflow_id}/", GetWorkflow},
    {"PATCH", "/workflows/{workflow_id}/", UpdateWorkflow},
    {"DELETE", "/workflows/{workflow_id}/", DeleteWorkflow},
    {"POST", "/session/", CreateSession},
    {"GET", "/session/{session_id}/decision/", GetDecision},
    {"GET", "/sessions/", ListSessions},
    {"PATCH", "/session/{session_id}/update-status/", UpdateSessionStatus},
    {"DELETE", "/session/{session_id}/delete/", DeleteSession},
    {"POST", "/sessions/delete/", BatchDeleteSessions},
    {"POST", "/session/{session_id}/share/", ShareSession},
    {"POST", "/session/import-shared/", ImportSession},
    {"GET", "/sessions/{session_id}/reviews/", ListReviews},
    {"POST", "/sessions/{session_id}/reviews/", CreateReview},
    {"POST", "/aml/", Aml},
    {"POST", "/database-validation/", DatabaseValidation},
    {"POST", "/email/send/", EmailSend},
    {"POST", "/email/check/", EmailCheck},
    {"POST", "/phone/send/", PhoneSend},
    {"POST", "/phone/check/", PhoneCheck},
    {"POST", "/blocklist/add/", BlocklistAdd},
    {"POST", "/blocklist/remove/", BlocklistRemove},
    {"GET", "/blocklist/", BlocklistList},
    {"POST", "/questionnaires/", CreateQuestionnaire},
    {"GET", "/questionnaires/", ListQuestionnaires},
    {"GET", "/questionnaires/{questionnaire_id}/", GetQuestionnaire},
    {"PATCH", "/questionnaires/{questionnaire_id}/", UpdateQuestionnaire},
    {"DELETE", "/questionnaires/{questionnaire_id}/", DeleteQuestionnaire},
    {"GET", "/users/", ListUsers},
    {"GET", "/users/{vendor_data}/", GetUser},
    {"PATCH", "/users/{vendor_data}/", UpdateUser},
    {"POST", "/users/delete/", BatchDeleteUsers},
    {"GET", "/webhook/", GetWebhook},
    {"PATCH", "/webhook/", UpdateWebhook},
};

}  // namespace

// The span refers to the static table, so it and the route pointers that FindRoute takes from it
// stay valid for the whole run.
std::span<const Route> ServiceRoutes() { return kRoutes; }

}  // namespace vetra::sandbox
