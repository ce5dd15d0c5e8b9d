// Start-up: from starting vetra-app (posix_spawn returns once the exec has
// happened) to the first connection accepted on its socket.
#include <unistd.h>

#include "bench/harness.h"
#include "bench/measures.h"

namespace vetra::bench {

void measureStartup(const Options& o) {
  using Clock = std::chrono::steady_clock;
  AppDir dir;
  const std::vector<std::string> args = {"--socket", dir.socket, "--manifest", dir.manifest, "--identity", dir.identity};
  const Env env = {{"VETRA_BACKEND_URL", "http://127.0.0.1:9/v3"}};
  // The first start creates the identity file; every later one reads it.
  stop(*startApp(o.app, dir, env));
  // A cloud call whose backend refuses the connection: the first one in a
  // process makes the transport's first multi handle, the second shows the
  // call without that.
  const std::string cloud = requestFrame("vetra.billing_balance", "{}");
  auto timeCall = [&](FrameConn& conn) {
    auto t0 = Clock::now();
    conn.roundTrip(cloud);
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  std::vector<double> ms, firstCall, secondCall;
  for (int i = 0; i < o.runs; ++i) {
    auto t0 = Clock::now();
    Process app(o.app, args, env, "", Process::Output::kStreamErr);
    // The app logs its listening line after listen(2): from then on a
    // connect succeeds, which FrameConn checks.
    if (!app.waitForErr("vetra-app: listening on")) die("vetra-app did not start:\n" + app.err());
    FrameConn conn(dir.socket);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    firstCall.push_back(timeCall(conn));
    secondCall.push_back(timeCall(conn));
    stop(app);
  }
  double med = median(ms);
  row("Start-up: exec to accepting (" + std::to_string(o.runs) + " runs)",
      "median " + fixed(med, 1) + " ms, p90 " + fixed(percentile(ms, 90), 1) + " ms", "", "", "< 10 ms", med < 10);
  row("Start-up: first cloud call, which sets up the transport (connection refused)",
      "median " + fixed(median(firstCall), 2) + " ms", "second call " + fixed(median(secondCall), 2) + " ms", "", "",
      std::nullopt);
}

}  // namespace vetra::bench
