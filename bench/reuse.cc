// Connection reuse, counted where it shows for sure: in nginx's access log,
// whose lines carry nginx's serial number of the connection ($connection).
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "bench/harness.h"
#include "bench/measures.h"
#include "pkg/ipc/frame_codec.h"

namespace vetra::bench {
namespace {

struct LogLine {
  long connection = 0;
  std::string protocol;
};

std::vector<LogLine> readLog(const std::string& path) {
  std::vector<LogLine> lines;
  std::ifstream in(path);
  std::string text;
  while (std::getline(in, text)) {
    std::istringstream f(text);
    LogLine l;
    long requests;
    f >> l.connection >> requests >> l.protocol;
    lines.push_back(l);
  }
  return lines;
}

// The log once it holds at least n lines: nginx writes a line after it has
// sent the answer, so the last one may come a moment after our reply.
std::vector<LogLine> awaitLog(const std::string& path, size_t n) {
  int in = ::inotify_init1(IN_CLOEXEC);
  if (in < 0 || ::inotify_add_watch(in, path.c_str(), IN_MODIFY) < 0) die("inotify on " + path);
  std::vector<LogLine> lines;
  for (int waited = 0; (lines = readLog(path)).size() < n; ++waited) {
    if (waited == 100) die("nginx logged " + std::to_string(lines.size()) + " of " + std::to_string(n) + " requests");
    pollfd p{in, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char buf[4096];
      [[maybe_unused]] auto r = ::read(in, buf, sizeof buf);
    }
  }
  ::close(in);
  return lines;
}

// The distinct connections of the lines from `from` on, and their protocols.
std::pair<size_t, std::string> connectionsSince(const std::vector<LogLine>& lines, size_t from) {
  std::set<long> conns;
  std::set<std::string> protocols;
  for (size_t i = from; i < lines.size(); ++i) {
    conns.insert(lines[i].connection);
    protocols.insert(lines[i].protocol);
  }
  std::string p;
  for (const auto& s : protocols) p += (p.empty() ? "" : ",") + s;
  return {conns.size(), p};
}

void expectReply(std::string_view body) {
  auto env = ipc::DecodeEnvelope(body);
  if (!env || env->Type != "reply") die("unexpected answer " + std::string(body));
}

}  // namespace

void measureReuse(const Options& o) {
  if (o.reuseHttp.empty() || o.reuseH2.empty()) die("reuse: --reuse-http and --reuse-h2 are required");
  const std::string request = requestFrame("vetra.get_decision", "{\"session_id\":\"ses_bench\"}");

  std::vector<double> seq, conc;
  std::string seqProto, concProto;
  for (int rep = 0; rep < o.reps; ++rep) {
    {
      // 1,000 calls one after another, turn by turn on 10 daemon connections.
      AppDir dir;
      auto app = startApp(o.app, dir, {{"VETRA_BACKEND_URL", o.reuseHttp + "/v3"}});
      size_t before = readLog(o.reuseHttpLog).size();
      std::vector<FrameConn> conns;
      for (int i = 0; i < 10; ++i) conns.emplace_back(dir.socket);
      for (int i = 0; i < 1000; ++i) expectReply(conns[static_cast<size_t>(i % 10)].roundTrip(request));
      auto [n, proto] = connectionsSince(awaitLog(o.reuseHttpLog, before + 1000), before);
      seq.push_back(static_cast<double>(n));
      seqProto = proto;
    }
    {
      // 64 calls at once: every request is sent before any answer is read.
      AppDir dir;
      auto app = startApp(o.app, dir, {{"VETRA_BACKEND_URL", o.reuseH2 + "/v3"}, {"SSL_CERT_FILE", o.ca}});
      size_t before = readLog(o.reuseH2Log).size();
      std::vector<FrameConn> conns;
      for (int i = 0; i < 64; ++i) conns.emplace_back(dir.socket);
      for (auto& c : conns) c.send(request);
      for (auto& c : conns) expectReply(c.readFrame());
      auto [n, proto] = connectionsSince(awaitLog(o.reuseH2Log, before + 64), before);
      conc.push_back(static_cast<double>(n));
      concProto = proto;
    }
  }
  auto worst = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
  std::string runs = " (median of " + std::to_string(o.reps) + " runs, worst ";
  row("Reuse: 1,000 sequential calls over 10 daemon conns, " + seqProto,
      fixed(median(seq), 0) + " backend conn" + runs + fixed(worst(seq), 0) + ")", "", "", "1", worst(seq) <= 1);
  row("Reuse: 64 concurrent calls, " + concProto + " over TLS",
      fixed(median(conc), 0) + " backend conn" + runs + fixed(worst(conc), 0) + ")", "", "", "≤ 2", worst(conc) <= 2);
}

}  // namespace vetra::bench
