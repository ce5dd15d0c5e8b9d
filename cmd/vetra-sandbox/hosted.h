// The pages a person opens in a browser: a session's hosted verification
// page, where the sandbox lets them pick the outcome instead of scanning a
// document, and the receipt behind a top-up's checkout link. These need no
// API key: the session token in the link is the secret, as with the
// service's own links.
#pragma once

#include <cstdint>
#include <string_view>

#include "cmd/vetra-sandbox/reply.h"
#include "cmd/vetra-sandbox/store.h"

namespace vetra::sandbox {

// GET /verify/TOKEN: the session's page, with one button per outcome while
// the session is open; 404 for an unknown token.
Reply HostedPage(Store& store, std::string_view token);

// POST /verify/TOKEN with the form field outcome (Approved, Declined or In
// Review): completes the session (see CompleteSession). 400 for another
// outcome, 409 when the session is already finished.
Reply HostedComplete(Store& store, std::string_view token, std::string_view outcome, int64_t now);

// GET /checkout/ID: a receipt page; top-ups are paid at once.
Reply CheckoutPage(std::string_view id);

}  // namespace vetra::sandbox
