// vetra-call: calls one method of a running vetra-app over its socket.
//
//   vetra-call --socket PATH METHOD [PAYLOAD-JSON | -]
//
// Prints the reply's payload (indented on a terminal) and exits 0, or prints
// the error text to standard error and exits 1. Usage and connection
// problems exit 2.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/vetra-call/call.h"
#include "internal/base/json.h"
#include "internal/base/version.h"

using namespace vetra;

namespace {

constexpr const char* kUsage =
    "usage: vetra-call --socket PATH METHOD [PAYLOAD-JSON | -]\n"
    "  PAYLOAD-JSON  the method's parameters as one JSON object; - reads it from standard input\n";

int usageError(const std::string& message) {
  std::fprintf(stderr, "vetra-call: %s\n%s", message.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string_view(argv[1]) == "--version" || std::string_view(argv[1]) == "-version")) {
    std::fputs(base::VersionLine("vetra-call").c_str(), stdout);
    return 0;
  }
  std::string socketPath;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help" || arg == "-help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--socket" || arg == "-socket") {
      if (i + 1 >= argc) return usageError("--socket needs a path");
      socketPath = argv[++i];
    } else if (arg.starts_with("--socket=") || arg.starts_with("-socket=")) {
      socketPath = arg.substr(arg.find('=') + 1);
    } else {
      rest.push_back(arg);
    }
  }
  if (socketPath.empty()) return usageError("--socket is required");
  if (rest.empty() || rest.size() > 2) return usageError("give a method name and at most one payload");

  std::string payload;
  if (rest.size() == 2) {
    payload = rest[1];
    if (payload == "-") payload.assign(std::istreambuf_iterator<char>(std::cin), {});
    if (auto st = json::Validate(payload); !st) return usageError("payload is not valid JSON: " + st.error().text());
  }

  auto fd = call::Dial(socketPath);
  if (!fd) {
    std::fprintf(stderr, "vetra-call: cannot reach vetra-app: %s\n", fd.error().text().c_str());
    return 2;
  }
  auto answer = call::Call(*fd, "1", rest[0], payload);
  ::close(*fd);
  if (!answer) {
    std::fprintf(stderr, "vetra-call: %s\n", answer.error().text().c_str());
    return 2;
  }
  if (answer->Type == ipc::TypeErr) {
    std::fprintf(stderr, "%s\n", answer->Error.c_str());
    return 1;
  }
  if (!answer->Payload.empty()) {
    std::string out = isatty(STDOUT_FILENO) ? json::Indent(answer->Payload) : answer->Payload;
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fputc('\n', stdout);
  }
  return 0;
}
