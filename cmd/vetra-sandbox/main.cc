// SPDX-License-Identifier: Apache-2.0
//
// vetra-sandbox: a local stand-in for the verification service and the
// platform broker, for trying the adapter without either.
//
//   vetra-sandbox [--listen HOST:PORT] [--deterministic]
//
// The first line on standard output is "vetra-sandbox: serving URL"; the
// service's API is at URL/v3 and the broker's signup at URL/vetra/signup.
// Each request is logged on standard error. SIGINT or SIGTERM stops it.
#include <signal.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "cmd/vetra-sandbox/reply.h"
#include "cmd/vetra-sandbox/server.h"
#include "internal/base/log.h"
#include "internal/base/version.h"

namespace {

constexpr std::string_view kUsage =
    "Usage: vetra-sandbox [--listen HOST:PORT]\n"
    "  --listen HOST:PORT  where to serve (default 127.0.0.1:8080; port 0 picks a free one)\n"
    "  --deterministic     the same calls get the same answers: ids, keys and tokens come from a\n"
    "                      fixed sequence, and the clock starts at 2025-01-01T00:00:00Z and moves\n"
    "                      one second per request\n";

int Usage(std::string_view problem) {
  if (!problem.empty()) std::fprintf(stderr, "vetra-sandbox: %.*s\n", int(problem.size()), problem.data());
  std::fputs(kUsage.data(), stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:8080";
  bool deterministic = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "-help" || arg == "--help") {
      std::fputs(kUsage.data(), stdout);
      return 0;
    }
    if (arg == "--version" || arg == "-version") {
      std::fputs(vetra::base::VersionLine("vetra-sandbox").c_str(), stdout);
      return 0;
    }
    if (arg == "--listen" || arg == "-listen") {
      if (i + 1 >= argc) return Usage("--listen needs a value");
      listen = argv[++i];
    } else if (arg == "--deterministic" || arg == "-deterministic") {
      deterministic = true;
    } else if (arg.starts_with("--listen=") || arg.starts_with("-listen=")) {
      listen = std::string(arg.substr(arg.find('=') + 1));
    } else {
      return Usage("unknown argument " + std::string(arg));
    }
  }
  auto where = vetra::sandbox::ParseListen(listen);
  if (!where) return Usage(where.error().text());

  // Block the stop signals before any thread starts, so that every thread
  // inherits the mask and only the sigwait below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  vetra::sandbox::Server::Options options;
  options.host = where->first;
  options.port = where->second;
  options.logRequests = true;
  if (deterministic) {
    vetra::sandbox::UseFixedSequence();
    options.fixedClockStart = 1735689600;  // 2025-01-01T00:00:00Z
  }
  auto server = vetra::sandbox::Server::Start(options);
  if (!server) vetra::base::Fatal("vetra-sandbox: " + server.error().text());
  std::printf("vetra-sandbox: serving %s\n", (*server)->url().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  (*server)->Stop();
  return 0;
}
