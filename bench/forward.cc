// Forwarding: vetra.get_decision through vetra-app to nginx, against the
// same GET sent directly by a keep-alive libcurl client per thread, and
// against a relay that adds only the socket hop to that direct GET.
#include <memory>

#include "bench/direct_client.h"
#include "bench/harness.h"
#include "bench/measures.h"
#include "pkg/ipc/frame_codec.h"

namespace vetra::bench {
namespace {

constexpr const char* kPath = "/v3/session/ses_bench/decision/";

// A difference in microseconds with its sign: "+12 µs", "-3 µs".
std::string signedUs(double us) {
  std::string text = us >= 0 ? "+" : "";
  text += fixed(us, 0);
  text += " µs";
  return text;
}

}  // namespace

void measureForward(const Options& o) {
  if (o.backend.empty()) die("forward: --backend is required");
  AppDir dir;
  auto app = startApp(o.app, dir, {{"VETRA_BACKEND_URL", o.backend + "/v3"}});
  waitForSettledSecrets(dir);
  const std::string request = requestFrame("vetra.get_decision", "{\"session_id\":\"ses_bench\"}");
  size_t answerBytes = 0;
  {
    FrameConn probe(dir.socket);
    std::string body(probe.roundTrip(request));
    auto env = ipc::DecodeEnvelope(body);
    if (!env || env->Type != "reply" || (!o.backendBody.empty() && env->Payload != o.backendBody))
      die("vetra.get_decision: unexpected answer " + body);
    answerBytes = body.size();
  }
  const std::string url = o.backend + kPath;
  // The relay: the socket hop and the direct GET together, with no other
  // work; what no adapter on this socket can beat.
  TempDir relayDir;
  const std::string relaySocket = relayDir.file("relay.sock");
  Process relay(selfPath(), {"echo", "--socket", relaySocket, "--reply-bytes", std::to_string(answerBytes), "--relay", url},
                {}, "", Process::Output::kStreamErr);
  if (!relay.waitForErr("echo: listening")) die("the relay did not start:\n" + relay.err());

  auto overSocket = [&](const std::string& socket, pid_t server, int conns) {
    return runLoad(
        conns, o.seconds,
        [&](int) {
          auto conn = std::make_shared<FrameConn>(socket);
          return [conn, &request] { conn->roundTrip(request); };
        },
        true, server);
  };
  auto viaApp = [&](int conns) { return overSocket(dir.socket, app->pid(), conns); };
  auto viaRelay = [&](int conns) { return overSocket(relaySocket, relay.pid(), conns); };
  auto direct = [&](int conns) {
    return runLoad(
        conns, o.seconds,
        [&](int) {
          auto client = std::make_shared<DirectClient>(url);
          return [client] { client->get(); };
        },
        true);
  };

  for (int conns : o.conns) {
    std::vector<double> appRates, directRates, ratios, addedMedian, addedP99, directMedian, appCpu;
    std::vector<double> relayRates, relayRatios, relayCeilings, relayCpu, overRelayMedian, overRelayP99;
    for (int rep = 0; rep < o.reps; ++rep) {
      LoadResult a, d, r;
      if (rep % 2 == 0) {
        a = viaApp(conns);
        d = direct(conns);
        r = viaRelay(conns);
      } else {
        r = viaRelay(conns);
        d = direct(conns);
        a = viaApp(conns);
      }
      relayRates.push_back(r.perSecond);
      relayCpu.push_back(r.serverCpuUsPerOp);
      relayRatios.push_back(a.perSecond / r.perSecond);
      relayCeilings.push_back(r.perSecond / d.perSecond);
      appRates.push_back(a.perSecond);
      appCpu.push_back(a.serverCpuUsPerOp);
      directRates.push_back(d.perSecond);
      ratios.push_back(a.perSecond / d.perSecond);
      double dm = median(d.latencyUs), d99 = percentile(d.latencyUs, 99);
      directMedian.push_back(dm);
      addedMedian.push_back(median(a.latencyUs) - dm);
      addedP99.push_back(percentile(a.latencyUs, 99) - d99);
      overRelayMedian.push_back(median(a.latencyUs) - median(r.latencyUs));
      overRelayP99.push_back(percentile(a.latencyUs, 99) - percentile(r.latencyUs, 99));
    }
    // The relay is the most an adapter behind this socket can reach, so
    // the targets are set against it; direct shows what the socket hop
    // itself costs on this machine.
    std::string label = "Forwarding, " + std::to_string(conns) + " conn" + (conns > 1 ? "s" : "");
    row(label + ": throughput", grouped(median(appRates)) + " req/s (app CPU " + fixed(median(appCpu), 1) + " µs/req)",
        "direct " + grouped(median(directRates)) + " req/s", fixed(median(ratios), 2), "", std::nullopt);
    double relayRatio = median(relayRatios), relayTarget = conns == 1 ? 0.9 : 0.8;
    row(label + ": against the relay limit",
        grouped(median(appRates)) + " req/s (relay CPU " + fixed(median(relayCpu), 1) + " µs/req)",
        "relay " + grouped(median(relayRates)) + " req/s, " + fixed(median(relayCeilings), 2) + " of direct",
        fixed(relayRatio, 2), "≥ " + fixed(relayTarget, 1), relayRatio >= relayTarget);
    double overRelay = median(overRelayMedian);
    std::optional<bool> latencyMet;
    if (conns == 1) latencyMet = overRelay <= 10;
    row(label + ": added latency over the relay",
        "median " + signedUs(overRelay) + ", p99 " + signedUs(median(overRelayP99)),
        "over direct: median " + signedUs(median(addedMedian)) + ", p99 " + signedUs(median(addedP99)) +
            " (direct median " + fixed(median(directMedian), 0) + " µs)",
        "", conns == 1 ? "median ≤ 10 µs" : "", latencyMet);
  }
}

}  // namespace vetra::bench
