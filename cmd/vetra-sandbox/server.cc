#include "cmd/vetra-sandbox/server.h"

#include <httplib.h>
#include <sodium.h>

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <thread>

#include "cmd/vetra-sandbox/broker.h"
#include "cmd/vetra-sandbox/hosted.h"
#include "cmd/vetra-sandbox/router.h"
#include "internal/base/log.h"

namespace vetra::sandbox {

using base::Fail;

base::Result<std::pair<std::string, int>> ParseListen(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return Fail("bad listen address " + std::string(text) + ": want HOST:PORT");
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int p = -1;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (host.empty() || port.empty() || ec != std::errc() || end != port.data() + port.size() || p < 0 || p > 65535)
    return Fail("bad listen address " + std::string(text) + ": want HOST:PORT");
  return std::pair(std::string(host), p);
}

struct Server::Impl {
  Options options;
  httplib::Server http;
  Store store;
  int port = 0;
  std::thread thread;
  std::once_flag stopped;
  std::atomic<int64_t> requests{0};  // counted for the fixed clock

  std::string Url() const {
    bool v6 = options.host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + options.host + "]" : options.host) + ":" + std::to_string(port);
  }

  void Handle(const httplib::Request& req, httplib::Response& res);
  Reply Serve(const httplib::Request& req, std::string_view rawPath, int64_t now);
};

namespace {

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

Reply WrongMethod(std::string_view method, const std::vector<std::string>& allowed) {
  Reply r = Fail(405, "Method \"" + std::string(method) + "\" not allowed.");
  std::string allow;
  for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
  r.headers.emplace_back("Allow", allow);
  return r;
}

// The text after prefix up to an optional trailing "/", when it is one
// non-empty segment.
std::optional<std::string_view> OneSegment(std::string_view path, std::string_view prefix) {
  if (!StartsWith(path, prefix)) return std::nullopt;
  std::string_view rest = path.substr(prefix.size());
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty() || rest.find('/') != std::string_view::npos) return std::nullopt;
  return rest;
}

}  // namespace

Reply Server::Impl::Serve(const httplib::Request& req, std::string_view rawPath, int64_t now) {
  const std::string& method = req.method;
  bool read = method == "GET" || method == "HEAD";
  if (rawPath == "/vetra/signup") {
    if (method != "POST") return WrongMethod(method, {"POST"});
    SignedHeaders h{req.get_header_value("X-Calyx-Caller"), req.get_header_value("X-Calyx-Timestamp"),
                    req.get_header_value("X-Calyx-Signature")};
    // The signature's time is the caller's real one, whatever the clock
    // that the answers show.
    return Signup(store, h, method, req.path, req.body, static_cast<int64_t>(std::time(nullptr)));
  }
  if (StartsWith(rawPath, "/v3/")) {
    std::string_view sub = rawPath.substr(3);
    Match m = FindRoute(ServiceRoutes(), method, sub);
    if (m.outcome == Match::Outcome::kNotFound) return Fail(404, "Not found.");
    if (m.outcome == Match::Outcome::kWrongMethod) return WrongMethod(method, m.allowed);
    std::string key = req.get_header_value("x-api-key");
    if (key.empty()) return Fail(401, "Authentication credentials were not provided.");
    std::string host = req.get_header_value("Host");
    Call call{method, std::move(m.args), {req.params.begin(), req.params.end()}, req.body,
              host.empty() ? Url() : "http://" + host, std::string(rawPath), now};
    Reply reply;
    bool known = store.WithAccount(key, [&](State& st, Account& a) { reply = m.route->handler(st, a, call); });
    if (!known) return Fail(403, "Invalid API key.");
    return reply;
  }
  if (auto token = OneSegment(rawPath, "/verify/")) {
    if (read) return HostedPage(store, *token);
    if (method == "POST") return HostedComplete(store, *token, req.get_param_value("outcome"), now);
    return WrongMethod(method, {"GET", "POST"});
  }
  if (auto id = OneSegment(rawPath, "/checkout/")) {
    if (read) return CheckoutPage(*id);
    return WrongMethod(method, {"GET"});
  }
  if (rawPath == "/") {
    if (!read) return WrongMethod(method, {"GET"});
    std::string out;
    json::ObjectWriter w(out);
    w.String("service", "vetra-sandbox");
    w.String("backend_url", Url() + "/v3");
    w.String("broker_url", Url() + "/vetra/signup");
    w.String("sandbox_code", kSandboxCode);
    w.Close();
    return Json(200, std::move(out));
  }
  return Fail(404, "Not found.");
}

void Server::Impl::Handle(const httplib::Request& req, httplib::Response& res) {
  std::string_view target = req.target;
  std::string_view rawPath = target.substr(0, target.find('?'));
  int64_t now = options.fixedClockStart != 0 ? options.fixedClockStart + requests++
                                             : static_cast<int64_t>(std::time(nullptr));
  Reply reply = Serve(req, rawPath, now);
  res.status = reply.status;
  for (auto& [name, value] : reply.headers) res.set_header(name, value);
  if (!reply.body.empty()) res.set_content(reply.body, reply.contentType);
  if (options.logRequests)
    base::Log("vetra-sandbox: " + req.method + " " + std::string(rawPath) + " -> " + std::to_string(reply.status));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

base::Result<std::unique_ptr<Server>> Server::Start(const Options& options) {
  if (sodium_init() < 0) return Fail("libsodium cannot be initialised");
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  Impl* self = impl.get();
  // One handler per method takes every path: the route table decides, so
  // that unknown paths and wrong methods get the service's JSON answers.
  auto handler = [self](const httplib::Request& req, httplib::Response& res) { self->Handle(req, res); };
  impl->http.Get(".*", handler);
  impl->http.Post(".*", handler);
  impl->http.Put(".*", handler);
  impl->http.Patch(".*", handler);
  impl->http.Delete(".*", handler);
  impl->http.Options(".*", handler);
  // Idle keep-alive connections hold Stop back until they time out.
  impl->http.set_keep_alive_timeout(2);
  // The library's default sets SO_REUSEPORT, which lets a second server
  // bind a port that one is already listening on and share its
  // connections at random. SO_REUSEADDR alone still allows a restart while
  // old connections linger in TIME_WAIT, but not two listeners.
  impl->http.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  std::string where = options.host + ":" + std::to_string(options.port);
  // The library reports a failed bind as a bare failure; it closes the
  // socket after the failed bind or listen, which leaves errno as they set it.
  errno = 0;
  bool bound;
  if (options.port == 0) {
    impl->port = impl->http.bind_to_any_port(options.host);
    bound = impl->port >= 0;
  } else {
    bound = impl->http.bind_to_port(options.host, options.port);
    impl->port = options.port;
  }
  if (!bound) {
    int err = errno;
    return Fail("listen " + where + ": " + (err != 0 ? base::Errno(err).text() : std::string("cannot bind")));
  }
  impl->thread = std::thread([self] { self->http.listen_after_bind(); });
  // The library's stop() does nothing until its accept loop has begun, so
  // a Stop right after Start would leave the loop running. The loop marks
  // itself running as its first step; this wait is that one step long.
  while (!impl->http.is_running()) std::this_thread::yield();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

int Server::port() const { return impl_->port; }

std::string Server::url() const { return impl_->Url(); }

void Server::Stop() {
  std::call_once(impl_->stopped, [this] {
    impl_->http.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
  });
}

}  // namespace vetra::sandbox
