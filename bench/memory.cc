// Memory: the app's resident size at idle, after its first cloud call, and
// with many idle connections, each of which has made one request (so that
// its thread has run the request loop) and then stays open.
#include <memory>
#include <string>
#include <vector>

#include "bench/harness.h"
#include "bench/measures.h"
#include "pkg/ipc/frame_codec.h"

namespace vetra::bench {
namespace {

constexpr double kMiB = 1024.0;

// KiB of resident size per connection of a fresh app after 1,000
// connections have each made one request and stay open.
double perConnectionAfter(const Options& o, const std::string& request, const std::string& method) {
  AppDir dir;
  auto app = startApp(o.app, dir, {{"VETRA_BACKEND_URL", "http://127.0.0.1:9/v3"}});
  long base = rssKiB(app->pid());
  std::vector<FrameConn> conns;
  conns.reserve(1000);
  for (int i = 0; i < 1000; ++i) {
    conns.emplace_back(dir.socket);
    auto env = ipc::DecodeEnvelope(conns.back().roundTrip(request));
    if (!env || env->Type != "reply") die("unexpected answer to " + method);
  }
  return static_cast<double>(rssKiB(app->pid()) - base) / 1000.0;
}

}  // namespace

void measureMemory(const Options& o) {
  long limit = raiseFdLimit();
  if (limit < 10100) die("the descriptor limit is " + std::to_string(limit) + ", 10,100 are needed");
  const std::string ping = requestFrame("bench.no_handler", "");
  const std::string account = requestFrame("vetra.account", "{}");
  const std::string cloud = requestFrame("vetra.billing_balance", "{}");
  const std::string help = requestFrame("vetra.help", "");
  std::vector<double> idle, idlePrivate, floor, per1k, per10k, rss1k, rss10k, perAccount, perHelp, afterCloud;
  bool held = true;
  std::string failure;
  for (int rep = 0; rep < o.reps; ++rep) {
    {
      // The floor: the echo server links and initialises the same libcurl
      // (and so its whole tree of libraries) and does nothing else.
      TempDir echoDir;
      Process echo(selfPath(), {"echo", "--socket", echoDir.file("echo.sock"), "--reply-bytes", "1"}, {}, "",
                   Process::Output::kStreamErr);
      if (!echo.waitForErr("echo: listening")) die("the echo server did not start:\n" + echo.err());
      floor.push_back(static_cast<double>(rssKiB(echo.pid())));
    }
    AppDir dir;
    auto app = startApp(o.app, dir, {{"VETRA_BACKEND_URL", "http://127.0.0.1:9/v3"}});
    long base = rssKiB(app->pid());
    idle.push_back(static_cast<double>(base));
    idlePrivate.push_back(static_cast<double>(privateKiB(app->pid())));
    std::vector<FrameConn> conns;
    conns.reserve(10000);
    auto openUpTo = [&](size_t n) {
      while (conns.size() < n) {
        conns.emplace_back(dir.socket);
        auto env = ipc::DecodeEnvelope(conns.back().roundTrip(ping));
        if (!env || env->Type != "err") die("unexpected answer to the ping");
      }
    };
    openUpTo(1000);
    long at1k = rssKiB(app->pid());
    openUpTo(10000);
    long at10k = rssKiB(app->pid());
    // Held: every connection still answers, and the app logged no error.
    for (auto& c : conns) {
      auto env = ipc::DecodeEnvelope(c.roundTrip(ping));
      if (!env || env->Type != "err") die("unexpected answer to the second ping");
    }
    conns.clear();
    if (std::string err = app->err(); err.find("error") != std::string::npos) {
      held = false;
      failure = err;
    }
    app.reset();
    rss1k.push_back(static_cast<double>(at1k));
    rss10k.push_back(static_cast<double>(at10k));
    per1k.push_back(static_cast<double>(at1k - base) / 1000.0);
    per10k.push_back(static_cast<double>(at10k - base) / 10000.0);

    // Connections that have done real work (vetra.account reads the
    // secrets file on the connection's thread), and connections whose last
    // answer was large (vetra.help's whole document).
    perAccount.push_back(perConnectionAfter(o, account, "vetra.account"));
    perHelp.push_back(perConnectionAfter(o, help, "vetra.help"));

    // The first cloud call sets up the transport and touches libcurl's
    // pages (the backend refuses the connection; the set-up is what is
    // measured).
    AppDir cloudDir;
    auto cloudApp = startApp(o.app, cloudDir, {{"VETRA_BACKEND_URL", "http://127.0.0.1:9/v3"}});
    FrameConn cloudConn(cloudDir.socket);
    auto env = ipc::DecodeEnvelope(cloudConn.roundTrip(cloud));
    if (!env || env->Type != "err") die("unexpected answer to the cloud call");
    afterCloud.push_back(static_cast<double>(rssKiB(cloudApp->pid())));
  }
  double idleMiB = median(idle) / kMiB;
  row("Memory: resident at idle",
      fixed(idleMiB, 1) + " MiB (private " + fixed(median(idlePrivate) / kMiB, 1) + " MiB)",
      "echo server with libcurl loaded " + fixed(median(floor) / kMiB, 1) + " MiB", fixed(idleMiB / (median(floor) / kMiB), 2),
      "≤ 6 MiB", idleMiB <= 6);
  double cloudMiB = median(afterCloud) / kMiB;
  row("Memory: resident after the first cloud call (libcurl loaded)", fixed(cloudMiB, 1) + " MiB",
      "echo server with libcurl loaded " + fixed(median(floor) / kMiB, 1) + " MiB", fixed(cloudMiB / (median(floor) / kMiB), 2),
      "", std::nullopt);
  double p1 = median(per1k), p10 = median(per10k), pa = median(perAccount);
  row("Memory: per idle connection, 1,000 conns", fixed(p1, 1) + " KiB (resident " + fixed(median(rss1k) / kMiB, 1) + " MiB)",
      "", "", "≤ 48 KiB", p1 <= 48);
  row("Memory: per idle connection, 10,000 conns",
      fixed(p10, 1) + " KiB (resident " + fixed(median(rss10k) / kMiB, 1) + " MiB)", "", "", "≤ 48 KiB", p10 <= 48);
  row("Memory: per idle connection after a vetra.account call, 1,000 conns", fixed(pa, 1) + " KiB", "", "", "≤ 48 KiB",
      pa <= 48);
  double ph = median(perHelp);
  row("Memory: per idle connection after a vetra.help call (40 KB answer), 1,000 conns", fixed(ph, 1) + " KiB", "", "",
      "≤ 48 KiB", ph <= 48);
  row("Memory: 10,000 idle connections held", held ? "all answered twice, no error logged" : "errors: " + failure, "",
      "", "no error", held);
}

}  // namespace vetra::bench
