// vetra-bench: the system benchmarks of vetra-app. bench/run starts the
// peers and calls one subcommand per measurement; each prints rows of the
// figures table in Markdown.
//
//   vetra-bench ipc     --app BIN [--seconds S] [--reps N] [--conns 1,8] [--only METHOD]
//   vetra-bench forward --app BIN --backend URL [--backend-body TEXT] [--seconds S] [--reps N] [--conns 1,8]
//   vetra-bench reuse   --app BIN --reuse-http URL --reuse-http-log FILE
//                       --reuse-h2 URL --reuse-h2-log FILE --ca FILE [--reps N]
//   vetra-bench memory  --app BIN [--reps N]
//   vetra-bench huge    --app BIN [--reps N]
//   vetra-bench startup --app BIN [--runs N]
//   vetra-bench echo    --socket PATH --reply-bytes N [--relay URL]
//                       (the echo limit, started by ipc; with --relay, the
//                       forwarding limit of an adapter, started by forward)
#include <curl/curl.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <map>
#include <string>

#include "bench/echo.h"
#include "bench/harness.h"
#include "bench/measures.h"

using namespace vetra::bench;

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  if (argc < 2) die("usage: vetra-bench ipc|forward|reuse|memory|huge|startup|echo [--flag value]...");
  std::string cmd = argv[1];
  std::map<std::string, std::string> flags;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    if (name.rfind("--", 0) != 0) die("bad argument " + name);
    flags[name.substr(2)] = argv[i + 1];
  }
  if ((argc - 2) % 2 != 0) die("flag " + std::string(argv[argc - 1]) + " needs a value");
  auto flag = [&](const std::string& name) { return flags.count(name) ? flags[name] : ""; };

  if (cmd == "echo") runEcho(flag("socket"), std::stoul(flag("reply-bytes")), flag("relay"));

  Options o;
  o.app = flag("app");
  if (o.app.empty()) die("--app is required");
  if (!flag("seconds").empty()) o.seconds = std::stod(flag("seconds"));
  if (!flag("reps").empty()) o.reps = std::stoi(flag("reps"));
  if (!flag("runs").empty()) o.runs = std::stoi(flag("runs"));
  o.backend = flag("backend");
  o.backendBody = flag("backend-body");
  o.reuseHttp = flag("reuse-http");
  o.reuseHttpLog = flag("reuse-http-log");
  o.reuseH2 = flag("reuse-h2");
  o.reuseH2Log = flag("reuse-h2-log");
  o.ca = flag("ca");
  o.only = flag("only");
  if (std::string list = flag("conns"); !list.empty()) {
    o.conns.clear();
    for (size_t at = 0; at <= list.size();) {
      size_t comma = std::min(list.find(',', at), list.size());
      o.conns.push_back(std::stoi(list.substr(at, comma - at)));
      at = comma + 1;
    }
  }

  if (cmd == "ipc") {
    measureIpc(o);
  } else if (cmd == "forward") {
    measureForward(o);
  } else if (cmd == "reuse") {
    measureReuse(o);
  } else if (cmd == "memory") {
    measureMemory(o);
  } else if (cmd == "huge") {
    measureHugeAnswers(o);
  } else if (cmd == "startup") {
    measureStartup(o);
  } else {
    die("unknown subcommand " + cmd);
  }
  return 0;
}
