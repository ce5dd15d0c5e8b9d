// Start-up: from starting vetra-app (posix_spawn returns once the exec has
// happened) to the first connection accepted on its socket.
#include <unistd.h>

#include "bench/harness.h"
#include "bench/measures.h"

namespace vetra::bench {

void measureStartup(const Options& o) {
  using Clock = std::chrono::steady_clock;
  AppDir dir;
  const std::vector<std::string> argv = {o.app,          "--socket",   dir.socket, "--manifest",
                                         dir.manifest, "--identity", dir.identity};
  const std::map<std::string, std::string> env = {{"VETRA_BACKEND_URL", "http://127.0.0.1:9/v3"}};
  // The first start creates the identity file; every later one reads it.
  startApp(o.app, dir, env)->stop();
  std::vector<double> ms;
  for (int i = 0; i < o.runs; ++i) {
    auto t0 = Clock::now();
    Child app(argv, env);
    // The app logs its listening line after listen(2): from then on a
    // connect succeeds, which FrameConn checks.
    if (!app.waitForText("vetra-app: listening on")) die("vetra-app did not start:\n" + app.errText());
    FrameConn conn(dir.socket);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    app.stop();
  }
  double med = median(ms);
  row("Start-up: exec to accepting (" + std::to_string(o.runs) + " runs)",
      "median " + fixed(med, 1) + " ms, p90 " + fixed(percentile(ms, 90), 1) + " ms", "", "", "< 10 ms", med < 10);
}

}  // namespace vetra::bench
