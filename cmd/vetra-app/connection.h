// SPDX-License-Identifier: Apache-2.0
//
// The number of the connection a thread serves, for the lines the app logs
// about its requests. serve numbers the connections it accepts 1, 2, ...
// in turn and runs each on a thread of its own, which carries that number
// while it serves the connection; a handler runs on that thread (see
// ipc::Handler), so what it logs can say whose request it was.
#pragma once

#include <cstdint>

namespace vetra::app {

// The calling thread's connection number; 0 on a thread that serves none.
uint64_t connectionNumber();

// Gives the calling thread a connection number for the scope's lifetime,
// then the one it had before.
class ConnectionScope {
 public:
  explicit ConnectionScope(uint64_t number);
  ~ConnectionScope();
  ConnectionScope(const ConnectionScope&) = delete;
  ConnectionScope& operator=(const ConnectionScope&) = delete;

 private:
  uint64_t previous_;
};

}  // namespace vetra::app
