/*
 * Parses the command line and renders the usage summary from one constant table, so a new row
 * reaches both. Each row pairs a flag name with a pointer to a Flags member, which lets the parser
 * store a value without a branch per flag. Parsing is one pass that returns early on help, version
 * or the first error, and otherwise yields kRun.
 */
#include "cmd/vetra-app/flags.h"

#include <array>
#include <string_view>

namespace vetra::app {

namespace {

struct FlagDef {
  const char* name;
  const char* usage;
  std::string Flags::*field;
};

// In name order, as the usage summary lists them.
constexpr std::array<FlagDef, 6> kFlags = {{
    {"addr", "daemon address (unused by this app)", &Flags::addr},
    {"cap-state", "spend-cap state path (unused by this app)", &Flags::capState},
    {"db", "per-app sqlite path (unused: this app is stateless)", &Flags::db},
    {"identity", "per-app ed25519 identity path (used to sign broker requests)", &Flags::identity},
    {"manifest", "path to the pinned manifest.json (its dir is the app root)", &Flags::manifest},
    {"socket", "unix socket path to listen on (provided by the calyx daemon)", &Flags::socket},
}};

// Exact, case-sensitive match. The result points into kFlags, which has static storage, so it
// stays valid; nullptr means an unknown name.
const FlagDef* find(std::string_view name) {
  for (const auto& f : kFlags) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

// Starts from a fresh result, so values parsed before the error are dropped.
FlagsResult error(std::string message) {
  FlagsResult r;
  r.action = FlagsResult::Action::kError;
  r.message = std::move(message);
  return r;
}

}  // namespace

std::string usage() {
  std::string out = "Usage of vetra-app:\n";
  for (const auto& f : kFlags) {
    out.append("  -").append(f.name).append(" string\n    \t").append(f.usage).append("\n");
  }
  return out;
}

FlagsResult parseFlags(const std::vector<std::string>& args) {
  FlagsResult result;
  for (size_t i = 0; i < args.size(); i++) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // a non-flag, or a lone "-"
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the flags
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return error("bad flag syntax: " + std::string(arg));
    std::string_view value;
    bool hasValue = false;
    // Only the first '=' splits: "--db=a=b" stores "a=b". "--socket=" counts as having a value,
    // the empty one, and leaves the next argument alone.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const FlagDef* def = find(name);
    if (def == nullptr) {
      if (name == "version" && !hasValue) {
        result.action = FlagsResult::Action::kVersion;
        return result;
      }
      if (name == "h" || name == "help") {
        result.action = FlagsResult::Action::kHelp;
        return result;
      }
      return error("flag provided but not defined: -" + std::string(name));
    }
    if (!hasValue) {
      // The next argument is taken whatever it looks like: "--socket --manifest" stores
      // "--manifest".
      if (i + 1 >= args.size()) return error("flag needs an argument: -" + std::string(name));
      value = args[++i];
    }
    result.flags.*(def->field) = std::string(value);
  }
  return result;
}

}  // namespace vetra::app
