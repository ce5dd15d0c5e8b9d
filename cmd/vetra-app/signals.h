// Turns SIGINT and SIGTERM into the cancellation of a context.
#pragma once

#include <functional>

#include "internal/base/context.h"

namespace vetra::app {

struct SignalContext {
  base::Context ctx;
  // Gives the signals their default effect back. Call once, on the thread
  // that called notifyContext.
  std::function<void()> stop;
};

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread it
// starts afterwards) and waits for them on a thread of its own: the first
// one cancels the returned context. Call it before starting the threads
// that must not receive the signals.
SignalContext notifyContext(const base::Context& parent);

}  // namespace vetra::app
