// A client of the daemon's socket protocol: sends one request and waits for
// its answer.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "pkg/ipc/frame.h"

namespace vetra::call {

using Deadline = std::chrono::steady_clock::time_point;

// The error of Call when its deadline passes first: "no answer in time".
extern const base::Error kNoAnswerInTime;

// Connects to the socket at path; errors read "connect PATH: <reason>".
base::Result<int> Dial(const std::string& path);

// One line for a failed Dial, naming what is wrong with path: nothing
// there, a directory or another file that is not a socket, or a socket
// that nobody listens on; other failures as Dial reported them.
std::string ExplainDial(const std::string& path, const base::Error& err);

// Sends a "req" envelope on fd and reads frames until the answer with the
// same request id arrives. With a deadline, gives up with kNoAnswerInTime
// when it passes before the answer is complete.
base::Result<ipc::Envelope> Call(int fd, const std::string& reqId, const std::string& method,
                                 const std::string& payload, std::optional<Deadline> deadline = std::nullopt);

// The method names of a help document (its "methods" list) nearest to
// method in spelling, else those that begin with it; at most three, in the
// document's order, and none when nothing is near. The shared "vetra."
// prefix does not count, so "help" finds "vetra.help".
std::vector<std::string> NearestMethods(std::string_view method, std::string_view helpJSON);

}  // namespace vetra::call
