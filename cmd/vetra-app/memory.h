// What the process does so that memory it used in a burst of calls comes
// back once the burst is over.
//
// glibc gives each thread that allocates while others hold the heap an
// arena of its own, each a reservation of 64 MiB, and keeps what is freed
// in them for later. With a thread per connection, hundreds of connections
// leave hundreds of arenas resident at rest. So the arenas are bounded at
// start (BoundArenas), and IdleTrim gives freed memory back to the system
// once no call has been in flight for a second, and again two seconds
// later.
#pragma once

#include <chrono>

#include "pkg/ipc/server.h"

namespace vetra::app {

// Bounds glibc's malloc arenas to a few per core. Call once, at start,
// before any thread starts.
void BoundArenas();

// Wraps every handler of d so that the calls it runs are counted, and
// starts the thread that trims the heap when they have all ended: once no
// call has been in flight for quiet, and once more after three times
// quiet. The thread runs until the process ends, with the signal mask of
// the caller.
void TrimWhenIdle(ipc::Dispatcher& d, std::chrono::milliseconds quiet = std::chrono::seconds(1));

}  // namespace vetra::app
