// The echo limit: a minimal frame server on a Unix socket that answers every
// request frame with one prebuilt frame of a fixed body size, one thread per
// connection. It does what any server of the protocol must do (read a
// frame, write a frame) and nothing else, or, as a relay, that and one
// backend call.
#pragma once

#include <cstddef>
#include <string>

namespace vetra::bench {

// Serves until the process is killed; a connection ends when the peer
// closes it between frames. With a relay URL, every request is also
// answered only after a GET of that URL, sent by a DirectClient of the
// connection's own: the least that any adapter forwarding over this socket
// can do, and so the forwarding limit for an adapter.
[[noreturn]] void runEcho(const std::string& socketPath, size_t replyBytes, const std::string& relayUrl = "");

}  // namespace vetra::bench
