// The command line: six text flags, parsed by the usual rules of
// "-name value", "-name=value", one or two dashes, stop at the first
// non-flag or after "--", last occurrence wins.
#pragma once

#include <string>
#include <vector>

namespace vetra::app {

struct Flags {
  std::string socket;     // unix socket path to listen on
  std::string manifest;   // pinned manifest.json; its dir is the app root
  std::string addr;       // accepted and ignored
  std::string db;         // accepted and ignored
  std::string identity;   // ed25519 identity path
  std::string capState;   // accepted and ignored
};

// What the command line asks for.
struct FlagsResult {
  enum class Action { kRun, kHelp, kVersion, kError } action = Action::kRun;
  Flags flags;
  std::string message;  // for kError: the line before the usage summary
};

// args excludes the program name. "-version" (without a value) asks for
// kVersion; like "-h", it is not one of the six flags of the summary.
FlagsResult parseFlags(const std::vector<std::string>& args);

// "Usage of vetra-app:" and two lines per flag, in name order.
std::string usage();

}  // namespace vetra::app
