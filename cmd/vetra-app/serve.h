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

// Listens at socketPath and serves until ctx is cancelled (no error) or
// listening or accepting fails ("listen %s: %w", "accept: %w").
// A socket or an empty directory at socketPath is replaced; anything else
// there is left alone and listening fails, the cause naming it ("a regular
// file is in the way"). The socket gets mode 0600 before anyone can
// connect, whatever the umask. On every return the socket file is removed
// if it is still the one this call made, so an instance that has taken the
// path over keeps its socket. listening, when set, runs once on this thread
// right after the listening line is logged. The connections are numbered
// 1, 2, ... in the order they are accepted, and each one's thread carries
// its number (connectionNumber, for the call log).
base::Status serve(const base::Context& ctx, const std::string& socketPath, const ipc::Dispatcher& d,
                   const std::function<void()>& listening = {});

}  // namespace vetra::app
