// IPC round trips: the same closed-loop client against vetra-app and against
// the echo server answering with as many bytes as the app does.
#include <memory>

#include "bench/harness.h"
#include "bench/measures.h"
#include "pkg/ipc/frame_codec.h"

namespace vetra::bench {
namespace {

struct IpcCase {
  const char* name;
  const char* method;
  const char* payload;
  const char* answerType;  // what the app must answer
  double target;
};

LoadResult load(const std::string& socket, pid_t server, const std::string& request, int conns, double seconds) {
  return runLoad(
      conns, seconds,
      [&](int) {
        auto conn = std::make_shared<FrameConn>(socket);
        return [conn, &request] { conn->roundTrip(request); };
      },
      false, server);
}

}  // namespace

void measureIpc(const Options& o) {
  const IpcCase cases[] = {
      {"no handler", "bench.no_handler", "", "err", 0.8},
      {"vetra.account", "vetra.account", "{}", "reply", 0.8},
      {"vetra.help", "vetra.help", "", "reply", 0.6},
  };
  AppDir dir;
  auto app = startApp(o.app, dir, {{"VETRA_BACKEND_URL", "http://127.0.0.1:9/v3"}});
  waitForSettledSecrets(dir);
  for (const auto& c : cases) {
    if (!o.only.empty() && o.only != c.method) continue;
    const std::string request = requestFrame(c.method, c.payload);
    size_t replyBytes;
    {
      FrameConn probe(dir.socket);
      std::string body(probe.roundTrip(request));
      auto env = ipc::DecodeEnvelope(body);
      if (!env || env->Type != c.answerType) die(std::string(c.method) + ": unexpected answer " + body);
      replyBytes = body.size();
    }
    TempDir echoDir;
    const std::string echoSocket = echoDir.file("echo.sock");
    Process echo(selfPath(), {"echo", "--socket", echoSocket, "--reply-bytes", std::to_string(replyBytes)}, {}, "",
                 Process::Output::kStreamErr);
    if (!echo.waitForErr("echo: listening")) die("the echo server did not start:\n" + echo.err());

    for (int conns : o.conns) {
      std::vector<double> appRates, echoRates, ratios, appCpu, echoCpu;
      for (int rep = 0; rep < o.reps; ++rep) {
        // Alternate the order so that a slow spell of the shared machine
        // does not always fall on the same side.
        LoadResult a, e;
        if (rep % 2 == 0) {
          a = load(dir.socket, app->pid(), request, conns, o.seconds);
          e = load(echoSocket, echo.pid(), request, conns, o.seconds);
        } else {
          e = load(echoSocket, echo.pid(), request, conns, o.seconds);
          a = load(dir.socket, app->pid(), request, conns, o.seconds);
        }
        appRates.push_back(a.perSecond);
        echoRates.push_back(e.perSecond);
        ratios.push_back(a.perSecond / e.perSecond);
        appCpu.push_back(a.serverCpuUsPerOp);
        echoCpu.push_back(e.serverCpuUsPerOp);
      }
      double ratio = median(ratios);
      // The server's CPU time per round trip is less exposed to the other
      // work on a shared machine than the rates are.
      row("IPC " + std::string(c.name) + " (" + std::to_string(replyBytes) + " B answer), " + std::to_string(conns) +
              " conn" + (conns > 1 ? "s" : ""),
          grouped(median(appRates)) + " rt/s (CPU " + fixed(median(appCpu), 1) + " µs/rt)",
          "echo " + grouped(median(echoRates)) + " rt/s (CPU " + fixed(median(echoCpu), 1) + " µs/rt)",
          fixed(ratio, 2), "≥ " + fixed(c.target, 1), ratio >= c.target);
    }
  }
}

}  // namespace vetra::bench
