// The echo limit: a minimal frame server on a Unix socket that answers every
// request frame with one prebuilt frame of a fixed body size, one thread per
// connection. It does what any server of the protocol must do (read a
// frame, write a frame) and nothing else.
#pragma once

#include <cstddef>
#include <string>

namespace vetra::bench {

// Serves until the process is killed; a connection ends when the peer
// closes it between frames.
[[noreturn]] void runEcho(const std::string& socketPath, size_t replyBytes);

}  // namespace vetra::bench
