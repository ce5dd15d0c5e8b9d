#include "internal/testsupport/recording_server.h"

#include <httplib.h>
#include <strings.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace vetra::testsupport {

std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return "";
}

bool RecordedRequest::has(const std::string& name) const { return count(name) > 0; }

size_t RecordedRequest::count(const std::string& name) const {
  size_t n = 0;
  for (const auto& h : headers)
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0) ++n;
  return n;
}

Script Always(ScriptedResponse response) {
  return [response](const RecordedRequest&) { return response; };
}

namespace {
constexpr const char* kNoContentType = "X-Recording-Server-No-Content-Type";
}  // namespace

struct RecordingServer::Impl {
  httplib::Server server;
};

RecordingServer::RecordingServer(Script script) : impl_(std::make_unique<Impl>()), script_(std::move(script)) {
  auto& svr = impl_->server;
  // Enough threads that tests with many concurrent, delayed requests do
  // not queue behind each other.
  svr.new_task_queue = [] { return new httplib::ThreadPool(64); };
  svr.set_keep_alive_max_count(100000);
  svr.set_keep_alive_timeout(5);
  // Match every path, including decoded ones holding line breaks.
  const std::string any = "[\\s\\S]*";
  auto h = [this](const httplib::Request& req, httplib::Response& res) { handle(&req, &res); };
  svr.Get(any, h);
  svr.Post(any, h);
  svr.Put(any, h);
  svr.Patch(any, h);
  svr.Delete(any, h);
  svr.Options(any, h);
  svr.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.has_header(kNoContentType)) {
      res.headers.erase(kNoContentType);
      res.headers.erase("Content-Type");
    }
  });
  int listener = -1;
  svr.set_socket_options([&listener](int sock) {
    httplib::default_socket_options(sock);
    listener = sock;
  });
  port_ = svr.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    std::fprintf(stderr, "RecordingServer: cannot listen on 127.0.0.1\n");
    std::abort();
  }
  // The hook above refers to a local: the server keeps httplib's own.
  svr.set_socket_options(httplib::default_socket_options);
  // httplib listens with a backlog of 5: a burst of more connections (a
  // proxy opening one per request) would have the rest wait a second for
  // their SYN to be sent again. Listening again sets a longer one.
  ::listen(listener, 128);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([this, ended] {
    impl_->server.listen_after_bind();
    ended->store(true);
  });
  // httplib's stop() does nothing until the server runs, so a server
  // stopped at once would serve on: wait for it to run (a few microseconds).
  while (!impl_->server.is_running() && !ended->load()) std::this_thread::yield();
}

RecordingServer::~RecordingServer() { stop(); }

void RecordingServer::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  impl_->server.stop();
  if (thread_.joinable()) thread_.join();
}

std::string RecordingServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void RecordingServer::setScript(Script script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}

std::vector<RecordedRequest> RecordingServer::requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::vector<RecordedRequest> RecordingServer::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return log_.size() >= n; });
  return log_;
}

void RecordingServer::clear() {
  std::lock_guard lock(mu_);
  log_.clear();
}

bool RecordingServer::waitInterruptible(std::chrono::milliseconds d) const {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [&] { return stopping_; });
}

void RecordingServer::handle(const void* reqp, void* resp) {
  const auto& req = *static_cast<const httplib::Request*>(reqp);
  auto& res = *static_cast<httplib::Response*>(resp);

  RecordedRequest r;
  r.method = req.method;
  r.target = req.target;
  auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
  r.body = req.body;
  r.version = req.version;
  r.remotePort = req.remote_port;

  Script script;
  {
    std::lock_guard lock(mu_);
    log_.push_back(r);
    script = script_;
  }
  cv_.notify_all();

  ScriptedResponse out = script ? script(r) : ScriptedResponse{};
  if (out.delay.count() > 0 && !waitInterruptible(out.delay)) {
    res.status = 503;
    return;
  }
  res.status = out.status;
  std::string contentType;
  for (const auto& [k, v] : out.headers) {
    if (strcasecmp(k.c_str(), "Content-Type") == 0 && contentType.empty()) contentType = v;
    res.headers.emplace(k, v);
  }
  // httplib names a type of its own for a body without one; the marker
  // lets the post-routing handler take it away again, so the script's
  // headers go out as given.
  if (contentType.empty()) res.headers.emplace(kNoContentType, "1");
  if (out.stall.count() <= 0) {
    res.body = std::move(out.body);
    return;
  }
  auto body = std::make_shared<std::string>(std::move(out.body));
  size_t stallAt = std::min(out.stallAt, body->size());
  auto stall = out.stall;
  res.headers.erase("Content-Type");  // set again by set_content_provider
  res.set_content_provider(
      body->size(), contentType,
      [this, body, stallAt, stall](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset < stallAt) return sink.write(body->data() + offset, stallAt - offset);
        if (offset == stallAt && !waitInterruptible(stall)) return false;
        return sink.write(body->data() + offset, body->size() - offset);
      });
}

}  // namespace vetra::testsupport
