// An in-process HTTP/1.1 server for tests that records every request and
// answers from a script.
//
// It listens on 127.0.0.1 at a port chosen by the kernel and serves on
// threads of its own (up to 64 connections at once, keep-alive on), so a
// client under test talks to it over a real socket. Every request is
// recorded before the script runs, with the request target exactly as it
// came on the request line (path and query, escapes kept).
//
// The script may be called on several server threads at once. A Response
// with a delay waits before answering; a Response with a stall sends the
// status line, the headers and the first stallAt body bytes, then waits
// before the rest. Both waits end early when the server stops, so the
// destructor never waits out a delay.
//
// Thread-safety: every member function may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vetra::testsupport {

struct RecordedRequest {
  std::string method;   // "GET", "POST", ...
  std::string target;   // raw request target: path and query as sent
  std::string path;     // target before "?"
  std::string query;    // target after "?", without it; "" when absent
  std::vector<std::pair<std::string, std::string>> headers;  // as received, names as sent
  std::string body;     // body bytes (de-chunked)
  std::string version;  // "HTTP/1.1"
  int remotePort = 0;   // the client's port: equal ports mean one connection

  // The first value of a header (name compared without regard to case),
  // "" when absent; has() tells an absent header from an empty one.
  std::string header(const std::string& name) const;
  bool has(const std::string& name) const;
  size_t count(const std::string& name) const;
};

struct ScriptedResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given
  std::string body;
  std::chrono::milliseconds delay{0};  // wait before answering
  // When stall > 0: send headers and body[0, stallAt), wait stall, send the rest.
  size_t stallAt = 0;
  std::chrono::milliseconds stall{0};
};

using Script = std::function<ScriptedResponse(const RecordedRequest&)>;

// A script that answers every request with the same response.
Script Always(ScriptedResponse response);

class RecordingServer {
 public:
  // Starts serving at once; aborts the test program if it cannot listen.
  explicit RecordingServer(Script script = Always({200, {{"Content-Type", "application/json"}}, "{}"}));
  ~RecordingServer();  // stops and joins the server thread
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" (no trailing "/").
  std::string url() const;

  // Replaces the script for requests that arrive from now on.
  void setScript(Script script);

  // A copy of the requests recorded so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  // Waits until at least n requests have been recorded or the timeout has
  // passed; returns the requests recorded by then.
  std::vector<RecordedRequest> waitForRequests(size_t n,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  void clear();

  // Stops serving; later requests are refused. Called by the destructor.
  void stop();

 private:
  struct Impl;
  bool waitInterruptible(std::chrono::milliseconds d) const;
  void handle(const void* req, void* res);

  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Script script_;                        // guarded by mu_
  std::vector<RecordedRequest> log_;     // guarded by mu_
  bool stopping_ = false;                // guarded by mu_
};

}  // namespace vetra::testsupport
