// SPDX-License-Identifier: Apache-2.0
//
// vetra-call: calls one method of a running vetra-app over its socket.
//
//   vetra-call [FLAGS] METHOD [PAYLOAD-JSON | -]
//
// Prints the reply's payload and exits 0, or prints the error text to
// standard error and exits 1. Usage and connection problems, and an answer
// that does not come within --timeout, exit 2.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/vetra-call/call.h"
#include "internal/base/duration.h"
#include "internal/base/io.h"
#include "internal/base/json.h"
#include "internal/base/version.h"

using namespace vetra;

namespace {

// main_test.cc compares the start of this text and its exit status line, so a change to either
// must be made there too.
constexpr const char* kUsage =
    "usage: vetra-call [FLAGS] METHOD [PAYLOAD-JSON | -]\n"
    "  PAYLOAD-JSON        the method's parameters as one JSON object; - reads it from standard input\n"
    "  --socket PATH       vetra-app's socket (default: $VETRA_SOCKET)\n"
    "  --timeout DURATION  give up when no answer has come within DURATION (such as 30s or 500ms)\n"
    "  --pretty            indent the reply (the default on a terminal)\n"
    "  --compact           print the reply on one line (the default otherwise)\n"
    "exit status: 0 reply, 1 error answer, 2 usage or connection failure\n";

// kAuto leaves the choice to main, which asks whether standard output is a terminal.
enum class Form { kAuto, kPretty, kCompact };

struct Options {
  std::string socket;
  // Without a value the wait has no limit; the flag refuses zero and negative durations.
  std::optional<std::chrono::nanoseconds> timeout;
  // The duration as the user typed it, repeated in the message when the time runs out.
  std::string timeoutText;
  Form form = Form::kAuto;
  bool help = false;
};

// A flag sets its option, or returns the problem with its value.
struct Flag {
  std::string_view name;
  bool takesValue;
  std::function<std::optional<std::string>(Options&, const std::string&)> apply;
};

// Names stand here without dashes, and main reads takesValue to decide whether an argument must
// bring a value; flags without one get an empty string. An empty optional means the value was
// accepted. "pretty" and "compact" set the same field, so the later one on the command line wins.
const Flag kFlags[] = {
    {"socket", true, [](Options& o, const std::string& v) -> std::optional<std::string> { o.socket = v; return {}; }},
    {"timeout", true,
     [](Options& o, const std::string& v) -> std::optional<std::string> {
       auto d = base::ParseDuration(v);
       if (!d) return "--timeout: " + d.error().text();
       if (d->count() <= 0) return "--timeout must be positive";
       o.timeout = *d;
       o.timeoutText = v;
       return {};
     }},
    {"pretty", false, [](Options& o, const std::string&) -> std::optional<std::string> { o.form = Form::kPretty; return {}; }},
    {"compact", false, [](Options& o, const std::string&) -> std::optional<std::string> { o.form = Form::kCompact; return {}; }},
    {"help", false, [](Options& o, const std::string&) -> std::optional<std::string> { o.help = true; return {}; }},
    {"h", false, [](Options& o, const std::string&) -> std::optional<std::string> { o.help = true; return {}; }},
};

// The flag an argument names ("-x", "--x" or "--x=value"), or none.
const Flag* findFlag(std::string_view arg) {
  // "--timeout=30s" becomes "timeout". Without "=", find gives npos and the whole name stays. The
  // argument must start with a dash, which looksLikeFlag has checked.
  std::string_view name = arg.substr(arg.starts_with("--") ? 2 : 1);
  name = name.substr(0, name.find('='));
  for (const Flag& f : kFlags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// "-" alone is the payload from standard input; "-1" would be a number.
bool looksLikeFlag(std::string_view arg) {
  // Letting "-1.5" through as a plain argument means that, as a payload, it is reported as a
  // number and not as an unknown flag.
  return arg.size() > 1 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9');
}

int usageError(const std::string& message) {
  std::fprintf(stderr, "vetra-call: %s\n%s", message.c_str(), kUsage);
  return 2;
}

// Leaves out the usage text, as the command line itself was in order; the status is the same 2.
int failure(const std::string& message) {
  std::fprintf(stderr, "vetra-call: %s\n", message.c_str());
  return 2;
}

// Counts from the moment of this call, so each request gets the full time: with --timeout 30s,
// main's call and the one in suggest may wait 30 seconds each.
std::optional<call::Deadline> deadlineOf(const Options& o) {
  if (!o.timeout) return std::nullopt;
  return std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(*o.timeout);
}

// After "method not found", asks the same app for its methods and names the
// nearest ones. Quiet when that fails: the error answer has been shown.
void suggest(int fd, const std::string& method, const Options& o) {
  // Uses the connection of the first request, so the id differs from main's "1" and Call can tell
  // the two answers apart.
  auto help = call::Call(fd, "2", "vetra.help", "", deadlineOf(o));
  if (!help || help->Type != ipc::TypeReply) return;
  auto nearest = call::NearestMethods(method, help->Payload);
  if (nearest.empty()) return;
  std::string line = "did you mean ";
  // Two names read "a or b", three read "a, b or c".
  for (size_t i = 0; i < nearest.size(); i++) {
    if (i > 0) line += i + 1 == nearest.size() ? " or " : ", ";
    line += nearest[i];
  }
  std::fprintf(stderr, "vetra-call: %s?\n", line.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // Recognised only as the sole argument; among others it is not in kFlags and counts as an
  // unknown flag.
  if (argc == 2 && (std::string_view(argv[1]) == "--version" || std::string_view(argv[1]) == "-version")) {
    std::fputs(base::VersionLine("vetra-call").c_str(), stdout);
    return 0;
  }
  Options o;
  // Read before the flags, so --socket overrides it. An empty variable counts as none given.
  if (const char* env = std::getenv("VETRA_SOCKET")) o.socket = env;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (!looksLikeFlag(arg)) {
      rest.push_back(arg);
      continue;
    }
    const Flag* f = findFlag(arg);
    // Tested before the position, so a misspelt flag after the method is reported as unknown. Its
    // value is cut off the message.
    if (!f) return usageError("unknown flag " + arg.substr(0, arg.find('=')));
    if (!rest.empty()) return usageError("flags come before the method: " + arg);
    std::string value;
    if (size_t eq = arg.find('='); eq != std::string::npos) {
      if (!f->takesValue) return usageError("--" + std::string(f->name) + " takes no value");
      value = arg.substr(eq + 1);
    } else if (f->takesValue) {
      if (i + 1 >= argc) return usageError("--" + std::string(f->name) + " needs a value");
      // The next argument is the value whatever it looks like; moving i past it keeps it from
      // being read again as a flag or method.
      value = argv[++i];
    }
    if (auto problem = f->apply(o, value)) return usageError(*problem);
  }
  // Waits until every flag has parsed, so a bad flag is still reported, but comes before a socket
  // and a method are demanded.
  if (o.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (o.socket.empty()) return usageError("give --socket PATH or set VETRA_SOCKET");
  if (rest.empty()) return usageError("give a method name, such as vetra.help");
  if (rest.size() > 2) return usageError("give a method name and at most one payload");

  std::string payload;
  if (rest.size() == 2) {
    payload = rest[1];
    if (payload == "-") {
      payload.assign(std::istreambuf_iterator<char>(std::cin), {});
      if (payload.find_first_not_of(" \t\r\n") == std::string::npos) {
        return usageError("standard input is empty; give the payload as one JSON object there");
      }
    }
    // Must come before PayloadProblem, which relies on valid JSON. Both run before Dial, so a bad
    // payload is reported even when no app is running.
    if (auto st = json::Validate(payload); !st) return usageError("payload is not valid JSON: " + st.error().text());
    if (auto problem = call::PayloadProblem(payload)) return usageError(*problem);
  }

  auto fd = call::Dial(o.socket);
  if (!fd) return failure(call::ExplainDial(o.socket, fd.error()));
  // Owns the descriptor from here on: it is closed on each return below, yet still open when
  // suggest needs it.
  base::UniqueFd conn(*fd);
  auto answer = call::Call(conn.get(), "1", rest[0], payload, deadlineOf(o));
  if (!answer) {
    // timeoutText is set whenever this error occurs, since Call has a deadline only when --timeout
    // was given.
    if (base::Is(answer.error(), call::kNoAnswerInTime)) {
      return failure("no answer from vetra-app within " + o.timeoutText);
    }
    return failure(answer.error().text());
  }
  if (answer->Type == ipc::TypeErr) {
    std::fprintf(stderr, "%s\n", answer->Error.c_str());
    // The match is on the wording of the app's error text, so the two must stay in step.
    if (answer->Error.starts_with("method not found: ")) suggest(conn.get(), rest[0], o);
    return 1;
  }
  // A reply without a payload prints nothing, not even a newline, and still exits 0.
  if (!answer->Payload.empty()) {
    bool pretty = o.form == Form::kAuto ? isatty(STDOUT_FILENO) != 0 : o.form == Form::kPretty;
    std::string out = pretty ? call::Pretty(answer->Payload) : answer->Payload;
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fputc('\n', stdout);
  }
  // Output is buffered, so a failed write may not show before this flush; the status is then 2
  // although the app answered.
  return std::fflush(stdout) == 0 ? 0 : 2;
}
