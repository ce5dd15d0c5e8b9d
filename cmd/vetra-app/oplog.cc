#include "cmd/vetra-app/oplog.h"

#include <cstdio>
#include <cstdlib>

#include "cmd/vetra-app/connection.h"
#include "internal/base/log.h"
#include "internal/base/quote.h"
#include "internal/base/url.h"

namespace vetra::app {
namespace {

// Texts that reach a log line from outside (a request's method and id, a
// path, a URL from the environment) are quoted unless they are plain, so
// that none can break a line or pass for another field.
std::string field(std::string_view v) {
  bool plain = !v.empty();
  for (unsigned char c : v) plain = plain && c > ' ' && c < 0x7f && c != '"';
  return plain ? std::string(v) : base::Quote(v);
}

WarnLimiter& fileWarnings() {
  static WarnLimiter limiter;
  return limiter;
}

}  // namespace

WarnLimiter::WarnLimiter(std::function<Clock::time_point()> now, Clock::duration interval)
    : now_(std::move(now)), interval_(interval) {}

bool WarnLimiter::allow(const std::string& key) {
  Clock::time_point t = now_();
  base::MutexLock lock(mu_);
  auto [it, first] = last_.try_emplace(key, t);
  if (first) return true;
  if (t - it->second < interval_) return false;
  it->second = t;
  return true;
}

void warnUnusableFile(std::string_view label, const std::string& path, const base::Error& cause) {
  if (!fileWarnings().allow(path)) return;
  base::Log("vetra-app: warning: ignoring " + std::string(label) + ": " + cause.text());
}

std::string redactURL(const std::string& url) {
  size_t start = url.find("://");
  if (start == std::string::npos) return url;
  start += 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  size_t at = url.rfind('@', end - 1);
  if (at == std::string::npos || at < start) return url;
  size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "xxxxx" + url.substr(at);
}

std::optional<std::string> backendURLWarning(const std::string& url) {
  const std::string prefix = "vetra-app: warning: backend URL " + base::Quote(redactURL(url)) + ": ";
  auto u = base::ParseUrl(url);
  if (!u) return prefix + "does not parse; cloud calls will fail";
  if (u->scheme != "http" && u->scheme != "https")
    return prefix + "scheme is not http or https; cloud calls will fail";
  if (u->host.empty()) return prefix + "no host; cloud calls will fail";
  return std::nullopt;
}

std::string startupLine(const StartupInfo& info) {
  std::string line = "vetra-app: version " + info.version;
  line += info.appDir.empty() ? ", no app dir" : ", app dir " + field(info.appDir);
  line += ", backend " + field(redactURL(info.backendURL)) + " from " + info.backendFrom;
  line += ", broker " + field(redactURL(info.brokerURL)) + " from " + info.brokerFrom;
  line += info.keyFrom.empty() ? ", no API key yet" : ", API key from " + info.keyFrom;
  return line;
}

bool callLogEnabled() {
  const char* v = std::getenv("VETRA_LOG_CALLS");
  return v && std::string_view(v) == "1";
}

std::string callLine(const CallRecord& r) {
  std::string line = "vetra-app: call conn=" + std::to_string(r.conn) + " method=" + field(r.method) +
                     " req_id=" + field(r.reqID);
  if (r.cloud && r.cloud->sent) {
    line += " http_method=" + field(r.cloud->httpMethod) + " path=" + field(r.cloud->path) + " status=";
    line += r.cloud->status ? std::to_string(r.cloud->status) : "none";
  }
  line += r.ok ? " answer=reply" : " answer=err";
  char tail[64];
  std::snprintf(tail, sizeof tail, " size=%zu duration=%.3fms", r.size,
                std::chrono::duration<double, std::milli>(r.took).count());
  return line + tail;
}

namespace {

void logCall(const ipc::Envelope& req, const Result<ipc::Reply>& answer, const CloudCall* cloud,
             std::chrono::steady_clock::time_point start) {
  CallRecord r{.conn = connectionNumber(),
               .method = req.Method,
               .reqID = req.ReqID,
               .cloud = cloud,
               .ok = answer.has_value(),
               .size = answer ? answer->Payload.size() : answer.error().text().size(),
               .took = std::chrono::steady_clock::now() - start};
  base::Log(callLine(r));
}

}  // namespace

ipc::Handler logCalls(ipc::Handler h) {
  return [h = std::move(h)](const base::Context& ctx, const ipc::Envelope& req) {
    auto start = std::chrono::steady_clock::now();
    auto answer = h(ctx, req);
    logCall(req, answer, nullptr, start);
    return answer;
  };
}

ipc::Handler logCalls(ReportingHandler h) {
  return [h = std::move(h)](const base::Context& ctx, const ipc::Envelope& req) {
    auto start = std::chrono::steady_clock::now();
    CloudCall cloud;
    Result<ipc::Reply> answer = h(ctx, req, &cloud);
    logCall(req, answer, &cloud, start);
    return answer;
  };
}

}  // namespace vetra::app
