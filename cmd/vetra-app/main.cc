// SPDX-License-Identifier: Apache-2.0
//
// vetra-app: the adapter process that the calyx daemon starts with a socket
// path; it serves the vetra.* methods over that socket until SIGINT/SIGTERM.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/vetra-app/config.h"
#include "cmd/vetra-app/flags.h"
#include "cmd/vetra-app/memory.h"
#include "cmd/vetra-app/oplog.h"
#include "cmd/vetra-app/routes.h"
#include "cmd/vetra-app/serve.h"
#include "cmd/vetra-app/signals.h"
#include "cmd/vetra-app/signup.h"
#include "internal/backend/client.h"
#include "internal/backend/curl_global.h"
#include "internal/backend/signer.h"
#include "internal/base/log.h"
#include "internal/base/version.h"
#include "pkg/ipc/frame.h"

using namespace vetra;

namespace {

// A supervisor may start the program with standard input, output or error
// closed. The first descriptors the program opens would then take their
// numbers, and log lines meant for standard error would go into whatever
// took number 2: a socket, a file. Each closed one is opened on /dev/null
// before anything else is opened.
void openClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) close(opened);  // a lower one was open after all
  }
}

}  // namespace

int main(int argc, char** argv) {
  openClosedStandardDescriptors();
  app::BoundArenas();
  // A write to a peer that has gone must be an error, never the end of the
  // process.
  signal(SIGPIPE, SIG_IGN);
  // A backend answer can take 32 MiB for a moment. glibc's default mmap
  // threshold rises to the size of the largest block freed (up to 32 MiB),
  // after which such blocks come from the threads' heaps and stay resident
  // once freed; a fixed threshold keeps every block from 256 KiB up in an
  // mmap of its own, given back to the system when it is freed.
  mallopt(M_MMAP_THRESHOLD, 256 << 10);

  auto parsed = app::parseFlags(std::vector<std::string>(argv + 1, argv + argc));
  switch (parsed.action) {
    case app::FlagsResult::Action::kHelp:
      std::fputs(app::usage().c_str(), stderr);
      return 0;
    case app::FlagsResult::Action::kVersion:
      std::fputs(base::VersionLine("vetra-app").c_str(), stdout);
      return 0;
    case app::FlagsResult::Action::kError:
      std::fprintf(stderr, "%s\n%s", parsed.message.c_str(), app::usage().c_str());
      return 2;
    case app::FlagsResult::Action::kRun:
      break;
  }
  const app::Flags& flags = parsed.flags;
  // Before any thread starts, as libcurl asks.
  if (auto st = backend::InitCurl(); !st) base::Fatal("vetra-app: " + st.error().text());
  if (flags.socket.empty()) base::Fatal("vetra-app: --socket is required (the calyx daemon supplies it)");

  app::appConfig cfg = app::resolveConfig(flags.manifest);

  auto signer = backend::NewSigner(flags.identity);
  if (!signer) base::Fatal("vetra-app: " + signer.error().text());

  std::string manifestPath = flags.manifest;
  backend::Config clientConfig;
  clientConfig.BaseURL = cfg.BackendURL;
  clientConfig.HeaderFunc = [manifestPath] { return app::resolveHeaders(manifestPath); };
  // A result goes back in one answer frame: one that could not is not
  // built, and fails as writing its frame would.
  clientConfig.ResultLimit = ipc::MaxFrameSize;
  clientConfig.ResultTooLarge = ipc::ErrFrameTooLarge;
  auto client = backend::New(std::move(clientConfig));
  if (!client) base::Fatal("vetra-app: backend config: " + client.error().text());
  if (auto warning = app::backendURLWarning(cfg.BackendURL)) base::Log(*warning);

  ipc::Dispatcher d = ipc::NewDispatcher();
  std::string version = app::readAppVersion(flags.manifest);
  app::registerHandlers(d, *client, version, cfg.BackendURL, flags.manifest, *signer, app::callLogEnabled());

  // Worked out before serving, so that a warning about secrets.json comes
  // with the other start-up warnings, and shown once the socket listens.
  const char* brokerEnv = std::getenv("VETRA_BROKER_URL");
  std::string startup = app::startupLine({.version = base::Version(),
                                          .appDir = app::appDir(flags.manifest),
                                          .backendURL = cfg.BackendURL,
                                          .backendFrom = cfg.backendFrom,
                                          .brokerURL = app::brokerURL(),
                                          .brokerFrom = brokerEnv && *brokerEnv ? "environment" : "build default",
                                          .keyFrom = app::keySource(flags.manifest)});

  app::SignalContext sig = app::notifyContext(base::Context::Background());
  // Its thread starts with SIGINT and SIGTERM blocked, as every thread
  // but the signal watcher must.
  app::TrimWhenIdle(d);
  auto st = app::serve(sig.ctx, flags.socket, d, [&startup] { base::Log(startup); });
  if (!st) base::Fatal("vetra-app: serve: " + st.error().text());
  // The process ends here with SIGINT and SIGTERM still blocked: given
  // their default effect back (sig.stop), one that came a moment late (a
  // supervisor's SIGTERM and the terminal's SIGINT, say) could end it
  // between the unblocking and the exit, with its own status instead of 0.
  // Connection threads may still be running a handler: end the process
  // without tearing down the objects they use.
  std::fflush(nullptr);
  std::_Exit(0);
}
