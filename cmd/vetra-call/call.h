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

// The problem with a payload argument that is valid JSON, for a usage
// error: nullopt for an object or null (the forms of a method's
// parameters), else "payload must be a JSON object or null, not an array"
// (a string, a number, a boolean).
std::optional<std::string> PayloadProblem(std::string_view valid);

// The reply's payload as --pretty prints it for a reader: indented
// (json::Indent), with the characters of its strings that print written as
// themselves, whether the payload had them escaped or not ("\u003c" is "<",
// "\u00e9" is "é"), and every other one escaped, so that nothing reaches a
// terminal raw: control characters as \b \t \n \f \r or \u00XX, and DEL, the
// C1 controls and the code points that do not print (base::IsPrint: format
// characters, separators, unassigned and private-use ones) as \uXXXX; an
// invalid UTF-8 byte becomes \ufffd, and an escaped lone surrogate stays as
// it was. The text is still JSON, with the same values but for invalid
// UTF-8.
std::string Pretty(std::string_view valid);

// The method names of a help document (its "methods" list) nearest to
// method in spelling, else those that begin with it; at most three, in the
// document's order, and none when nothing is near. The shared "vetra."
// prefix does not count, so "help" finds "vetra.help".
std::vector<std::string> NearestMethods(std::string_view method, std::string_view helpJSON);

}  // namespace vetra::call
