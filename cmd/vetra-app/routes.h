// The table of the 37 cloud routes and the registration of all 40 methods.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "cmd/vetra-app/forward.h"
#include "internal/backend/client.h"
#include "internal/backend/signer.h"
#include "pkg/ipc/server.h"

namespace vetra::app {

struct CloudRoute {
  const char* name;  // "vetra.get_decision"
  route r;
};

// The 37 routes in registration order.
std::span<const CloudRoute> cloudRoutes();

// Files vetra.signup, vetra.account, the 37 cloud routes and vetra.help, in
// that order. With callLog, every handler also writes the call log's line.
void registerHandlers(ipc::Dispatcher& d, std::shared_ptr<const backend::Client> c, const std::string& version,
                      const std::string& backendURL, const std::string& manifestPath,
                      const backend::Signer& signer, bool callLog = false);

}  // namespace vetra::app
