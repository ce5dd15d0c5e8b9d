// The Unix-socket server: one thread per accepted connection, each running
// the request loop; stops when ctx is cancelled.
#pragma once

#include <functional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "pkg/ipc/server.h"

namespace vetra::app {

// Stack size of connection threads: requests are handled without deep
// recursion, so a small stack keeps idle connections cheap.
inline constexpr size_t kConnThreadStack = 256 * 1024;

// Listens at socketPath (replacing a stale file there) and serves until ctx
// is cancelled (no error) or listening or accepting fails ("listen %s: %w",
// "accept: %w"). Removes the socket file on every return. listening, when
// set, runs once on this thread right after the listening line is logged.
base::Status serve(const base::Context& ctx, const std::string& socketPath, const ipc::Dispatcher& d,
                   const std::function<void()>& listening = {});

}  // namespace vetra::app
