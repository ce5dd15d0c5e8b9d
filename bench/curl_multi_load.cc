// vetra-bench-curl-multi: libcurl alone under bench/load's load. One thread
// with one multi handle keeps N GETs of one URL in flight (a finished
// transfer goes again at once) for a warm-up and then a timed window, with
// the multi options that vetra-app's transport sets and its way of waiting
// (libcurl's socket API over epoll; the timeouts from curl_multi_timeout). Its CPU and context switches per call
// are what libcurl itself costs at that load: the floor under the app's.
//
//   vetra-bench-curl-multi --url URL --conns N [--warmup 1] [--seconds 3]
//                          [--header 'x-api-key: k'] [--http1]
//
// CA certificates come from SSL_CERT_FILE, as for the app. Prints one line
// of key=value fields: rate, cpu_us and csw per call (getrusage over the
// window), p50 and p99 in µs, errors over the whole run.
#include <curl/curl.h>
#include <sys/epoll.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "vetra-bench-curl-multi: %s\n", why.c_str());
  std::exit(1);
}

struct Loop {
  CURLM* multi = curl_multi_init();
  int epoll = epoll_create1(EPOLL_CLOEXEC);
};

int onSocket(CURL*, curl_socket_t fd, int what, void* p, void*) {
  auto* loop = static_cast<Loop*>(p);
  if (what == CURL_POLL_REMOVE) {
    epoll_ctl(loop->epoll, EPOLL_CTL_DEL, fd, nullptr);
    return 0;
  }
  epoll_event ev{};
  ev.events = (what & CURL_POLL_IN ? EPOLLIN : 0u) | (what & CURL_POLL_OUT ? EPOLLOUT : 0u);
  ev.data.fd = fd;
  if (epoll_ctl(loop->epoll, EPOLL_CTL_MOD, fd, &ev) != 0) epoll_ctl(loop->epoll, EPOLL_CTL_ADD, fd, &ev);
  return 0;
}

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

struct Usage {
  double cpuUs;
  long csw;
};

Usage usage() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto us = [](const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; };
  return {us(ru.ru_utime) + us(ru.ru_stime), ru.ru_nvcsw + ru.ru_nivcsw};
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> flags{{"warmup", "1"}, {"seconds", "3"}};
  bool http1 = false;
  for (int i = 1; i < argc; i++) {
    std::string name = argv[i];
    if (name == "--http1") {
      http1 = true;
      continue;
    }
    if (name.rfind("--", 0) != 0 || i + 1 == argc) die("bad argument " + name);
    flags[name.substr(2)] = argv[++i];
  }
  const std::string url = flags["url"];
  const int conns = std::atoi(flags["conns"].c_str());
  if (url.empty() || conns < 1) die("--url and --conns are required");
  const auto warmup = std::chrono::duration<double>(std::atof(flags["warmup"].c_str()));
  const auto window = std::chrono::duration<double>(std::atof(flags["seconds"].c_str()));

  curl_global_init(CURL_GLOBAL_DEFAULT);
  Loop loop;
  curl_multi_setopt(loop.multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
  curl_multi_setopt(loop.multi, CURLMOPT_MAX_CONCURRENT_STREAMS, 1000L);
  curl_multi_setopt(loop.multi, CURLMOPT_MAXCONNECTS, static_cast<long>(std::max(32, conns)));
  curl_multi_setopt(loop.multi, CURLMOPT_SOCKETFUNCTION, onSocket);
  curl_multi_setopt(loop.multi, CURLMOPT_SOCKETDATA, &loop);

  curl_slist* headers = nullptr;
  if (!flags["header"].empty()) headers = curl_slist_append(headers, flags["header"].c_str());
  const char* ca = std::getenv("SSL_CERT_FILE");
  struct Call {
    CURL* easy;
    Clock::time_point start;
  };
  std::vector<Call> calls(conns);
  auto begin = [&](Call& c) {
    c.start = Clock::now();
    curl_multi_add_handle(loop.multi, c.easy);
  };
  for (auto& c : calls) {
    c.easy = curl_easy_init();
    curl_easy_setopt(c.easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c.easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c.easy, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(c.easy, CURLOPT_PRIVATE, &c);
    curl_easy_setopt(c.easy, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(c.easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c.easy, CURLOPT_HTTP_VERSION, http1 ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS);
    if (ca) curl_easy_setopt(c.easy, CURLOPT_CAINFO, ca);
    begin(c);
  }

  const auto start = Clock::now();
  const auto windowStart = start + std::chrono::duration_cast<Clock::duration>(warmup);
  const auto windowEnd = windowStart + std::chrono::duration_cast<Clock::duration>(window);
  bool inWindow = false;
  Usage atStart{};
  long done = 0, errors = 0;
  std::vector<double> latencies;
  int running = 0;
  curl_multi_socket_action(loop.multi, CURL_SOCKET_TIMEOUT, 0, &running);
  epoll_event events[256];
  while (true) {
    auto now = Clock::now();
    if (!inWindow && now >= windowStart) {
      inWindow = true;
      atStart = usage();
    }
    if (now >= windowEnd) break;
    // The timer callback tells of changes of the earliest timeout only;
    // what is due now is asked for.
    long due = -1;
    curl_multi_timeout(loop.multi, &due);
    if (due == 0) curl_multi_socket_action(loop.multi, CURL_SOCKET_TIMEOUT, 0, &running);
    int waitMs = due < 0 ? 100 : static_cast<int>(std::min(due, 100L));
    int ready = epoll_wait(loop.epoll, events, 256, due == 0 ? 0 : waitMs);
    if (ready == 0 && due != 0) {
      curl_multi_socket_action(loop.multi, CURL_SOCKET_TIMEOUT, 0, &running);
    } else {
      for (int i = 0; i < ready; i++) {
        int bits = (events[i].events & EPOLLIN ? CURL_CSELECT_IN : 0) |
                   (events[i].events & EPOLLOUT ? CURL_CSELECT_OUT : 0) |
                   (events[i].events & (EPOLLERR | EPOLLHUP) ? CURL_CSELECT_ERR : 0);
        curl_multi_socket_action(loop.multi, events[i].data.fd, bits, &running);
      }
    }
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(loop.multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      Call* c = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &c);
      long status = 0;
      curl_easy_getinfo(m->easy_handle, CURLINFO_RESPONSE_CODE, &status);
      if (m->data.result != CURLE_OK || status != 200) {
        if (errors++ == 0)
          std::fprintf(stderr, "vetra-bench-curl-multi: %s (status %ld)\n", curl_easy_strerror(m->data.result),
                       status);
      } else if (inWindow) {
        done++;
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - c->start).count());
      }
      curl_multi_remove_handle(loop.multi, c->easy);
      begin(*c);
    }
  }
  Usage atEnd = usage();
  std::sort(latencies.begin(), latencies.end());
  auto pct = [&](double p) {
    if (latencies.empty()) return 0.0;
    return latencies[std::min(latencies.size() - 1, static_cast<size_t>(p / 100 * latencies.size()))];
  };
  double finished = std::max<long>(1, done);
  std::printf("rate=%.1f cpu_us=%.2f csw=%.3f p50=%.1f p99=%.1f errors=%ld\n", done / window.count(),
              (atEnd.cpuUs - atStart.cpuUs) / finished, (atEnd.csw - atStart.csw) / finished, pct(50), pct(99), errors);
  std::fflush(stdout);
  // The transfers still in flight are not waited for.
  std::_Exit(0);
}
