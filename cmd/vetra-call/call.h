// A client of the daemon's socket protocol: sends one request and waits for
// its answer.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "pkg/ipc/frame.h"

namespace vetra::call {

// Connects to the socket at path; errors read "connect PATH: <reason>".
base::Result<int> Dial(const std::string& path);

// Sends a "req" envelope on fd and reads frames until the answer with the
// same request id arrives.
base::Result<ipc::Envelope> Call(int fd, const std::string& reqId, const std::string& method,
                                 const std::string& payload);

}  // namespace vetra::call
