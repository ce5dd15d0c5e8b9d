// Real servers that tests start for themselves: nginx (TLS, HTTP/2) and
// tinyproxy (a forward proxy). Each runs as a child process with its own
// configuration, pid and log files in a temporary directory, listens on
// 127.0.0.1 at a free port, and is killed when the object goes. A peer that
// cannot be started aborts the test program with the reason: tests never
// skip because a server is missing.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/testsupport/process.h"
#include "internal/testsupport/tempdir.h"

namespace vetra::testsupport {

// A port on 127.0.0.1 that was free a moment ago.
int FreePort();

// A throw-away certificate authority and a server certificate that it
// signed for 127.0.0.1, 0.0.0.0 and localhost, made with the openssl CLI.
struct TestCerts {
  explicit TestCerts(const TempDir& dir);
  std::string caFile;    // the CA certificate: point SSL_CERT_FILE at it
  std::string caDir;     // a hashed directory holding it: point SSL_CERT_DIR at it
  std::string certFile;  // the server's certificate
  std::string keyFile;   // the server's private key
};

// One line of nginx's access log.
struct NginxLogLine {
  long connection = 0;          // nginx's serial number of the connection
  long connectionRequests = 0;  // the request's number on that connection, from 1
  std::string protocol;         // "HTTP/2.0", "HTTP/1.1"
  int status = 0;
  std::string method;
  std::string uri;              // the request target as received
};

struct NginxOptions {
  // Where requests are passed on (proxy_pass), such as a RecordingServer's
  // url(). Empty: nginx answers every request itself with 200 and the body
  // {"ok":true}, type application/json.
  std::string upstream{};
  bool http2 = true;
  std::string keepaliveTimeout = "120s";  // how long nginx keeps an idle connection
  long keepaliveRequests = 100000;        // requests on one connection before nginx closes it
  long maxConcurrentStreams = 128;        // HTTP/2 streams at once on one connection, nginx's default
  // A master process with one worker, so that reload() starts a new worker
  // and lets the old one finish gracefully, as in production.
  bool masterProcess = false;
};

// nginx serving https on 127.0.0.1 with a certificate from TestCerts.
class Nginx {
 public:
  explicit Nginx(NginxOptions options = {});
  ~Nginx();

  int port() const { return port_; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  const std::string& caFile() const { return certs_->caFile; }
  const std::string& caDir() const { return certs_->caDir; }

  // The access log so far; waits (up to the timeout) until it holds at
  // least n lines, as nginx writes a line after it has sent the answer.
  std::vector<NginxLogLine> accessLog(size_t n = 0, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::string errorLog() const;
  // Reloads the configuration (SIGHUP to the master): the old worker
  // closes its idle connections and sends GOAWAY on its HTTP/2 ones.
  void reload();

 private:
  TempDir dir_;
  std::unique_ptr<TestCerts> certs_;
  int port_ = 0;
  std::unique_ptr<Process> proc_;
};

// tinyproxy on 127.0.0.1: forwards plain HTTP requests and tunnels CONNECT.
class Tinyproxy {
 public:
  Tinyproxy();
  ~Tinyproxy();

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Its log; CONNECT tunnels show as "Established connection to host ..."
  // lines and forwarded requests as "Request (file descriptor N): GET ...".
  std::string log() const;

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Process> proc_;
};

}  // namespace vetra::testsupport
