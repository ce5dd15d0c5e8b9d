// The system measurements of vetra-bench. Each prints rows of the figures
// table (harness.h's row) and dies when a figure cannot be taken.
#pragma once

#include <string>
#include <vector>

namespace vetra::bench {

struct Options {
  std::string app;          // the vetra-app binary
  double seconds = 1.0;     // length of one timed window
  int reps = 3;             // timed windows per figure; medians are reported
  int runs = 50;            // start-up runs
  std::string backend;      // plain HTTP/1.1 nginx answering a fixed JSON body
  std::string backendBody;  // that body
  std::string reuseHttp, reuseHttpLog;  // HTTP/1.1 nginx and its access log
  std::string reuseH2, reuseH2Log;      // HTTP/2 TLS nginx and its access log
  std::string ca;                       // the CA file of the TLS nginx
  std::string only;                     // ipc: run only the case of this method
  std::vector<int> conns = {1, 8};      // ipc, forward: connection counts
};

// 1. IPC round trips through vetra-app against the echo limit.
void measureIpc(const Options& o);
// 2. A cloud method through vetra-app against direct keep-alive libcurl.
void measureForward(const Options& o);
// 3. Backend connections opened, counted in nginx's access log.
void measureReuse(const Options& o);
// 4. Resident size at idle and with 1,000 and 10,000 idle connections.
void measureMemory(const Options& o);
// 4b. Peak and lasting resident size of calls whose answer is far larger
// than a frame, one at a time and three at once.
void measureHugeAnswers(const Options& o);
// 5. Time from exec to the socket accepting.
void measureStartup(const Options& o);

}  // namespace vetra::bench
