// Forwarding: vetra.get_decision through vetra-app to nginx, against the
// same GET sent directly by a keep-alive libcurl client per thread.
#include <curl/curl.h>

#include <memory>

#include "bench/harness.h"
#include "bench/measures.h"
#include "pkg/ipc/frame.h"

namespace vetra::bench {
namespace {

constexpr const char* kPath = "/v3/session/ses_bench/decision/";

size_t collect(char* data, size_t size, size_t n, void* p) {
  static_cast<std::string*>(p)->append(data, size * n);
  return size * n;
}

// One keep-alive client: the easy handle keeps its connection between
// requests, as a well-written direct caller would.
struct DirectClient {
  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
  std::string body;

  explicit DirectClient(const std::string& url) {
    headers = curl_slist_append(headers, "Accept: application/json");
    headers = curl_slist_append(headers, "x-api-key: vk_bench_0123456789");
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  }
  ~DirectClient() {
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
  void get() {
    body.clear();
    CURLcode rc = curl_easy_perform(easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK || status != 200) die("direct GET failed: " + std::string(curl_easy_strerror(rc)));
  }
};

}  // namespace

void measureForward(const Options& o) {
  if (o.backend.empty()) die("forward: --backend is required");
  AppDir dir;
  auto app = startApp(o.app, dir, {{"VETRA_BACKEND_URL", o.backend + "/v3"}});
  const std::string request = requestFrame("vetra.get_decision", "{\"session_id\":\"ses_bench\"}");
  {
    FrameConn probe(dir.socket);
    std::string body(probe.roundTrip(request));
    auto env = ipc::DecodeEnvelope(body);
    if (!env || env->Type != "reply" || (!o.backendBody.empty() && env->Payload != o.backendBody))
      die("vetra.get_decision: unexpected answer " + body);
  }
  const std::string url = o.backend + kPath;

  auto viaApp = [&](int conns) {
    return runLoad(
        conns, o.seconds,
        [&](int) {
          auto conn = std::make_shared<FrameConn>(dir.socket);
          return [conn, &request] { conn->roundTrip(request); };
        },
        true, app->pid());
  };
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
    std::vector<double> appRates, directRates, ratios, addedMedian, addedP99, directMedian, directP99, appCpu;
    for (int rep = 0; rep < o.reps; ++rep) {
      LoadResult a, d;
      if (rep % 2 == 0) {
        a = viaApp(conns);
        d = direct(conns);
      } else {
        d = direct(conns);
        a = viaApp(conns);
      }
      appRates.push_back(a.perSecond);
      appCpu.push_back(a.serverCpuUsPerOp);
      directRates.push_back(d.perSecond);
      ratios.push_back(a.perSecond / d.perSecond);
      double dm = median(d.latencyUs), d99 = percentile(d.latencyUs, 99);
      directMedian.push_back(dm);
      directP99.push_back(d99);
      addedMedian.push_back(median(a.latencyUs) - dm);
      addedP99.push_back(percentile(a.latencyUs, 99) - d99);
    }
    std::string label = "Forwarding, " + std::to_string(conns) + " conn" + (conns > 1 ? "s" : "");
    double ratio = median(ratios);
    row(label + ": throughput", grouped(median(appRates)) + " req/s (app CPU " + fixed(median(appCpu), 1) + " µs/req)",
        "direct " + grouped(median(directRates)) + " req/s",
        fixed(ratio, 2), "≥ 0.85", ratio >= 0.85);
    double added = median(addedMedian);
    row(label + ": added latency", "median +" + fixed(added, 0) + " µs, p99 +" + fixed(median(addedP99), 0) + " µs",
        "direct median " + fixed(median(directMedian), 0) + " µs, p99 " + fixed(median(directP99), 0) + " µs", "",
        "median < 50 µs", added < 50);
  }
}

}  // namespace vetra::bench
