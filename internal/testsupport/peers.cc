/*
 * Starts nginx and tinyproxy as child processes for tests, each from a configuration generated
 * into its own temporary directory. A constructor finds the program, picks a port, writes the
 * configuration and hands over to startServer(), which returns once the pid file exists. For
 * nginx, TestCerts first runs openssl to make the certificates that the configuration names. Logs
 * are read back from files in the same directory. Failures during setup end in die(), which aborts
 * the test program.
 */
#include "internal/testsupport/peers.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vetra::testsupport {
namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "test peer: %s\n", what.c_str());
  std::abort();
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  if (!out) die("cannot write " + path);
}

// Finds a program of a Debian package (nginx and tinyproxy live in sbin
// directories that a test's PATH may lack).
std::string program(const std::string& name, const std::string& package) {
  for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/", "/usr/local/sbin/", "/usr/local/bin/"}) {
    std::string p = dir + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  die(name + " is not installed (Debian package " + package + "; scripts/setup installs it)");
}

void run(const std::string& path, const std::vector<std::string>& args) {
  Process p(path, args);
  // On a timeout the status is empty, which also differs from 0, so a hung command is reported
  // like a failed one.
  auto status = p.wait(std::chrono::seconds(60));
  if (status != 0) die(path + " failed: " + p.err());
}

// Starts a server whose readiness shows as its pid file: both nginx and
// tinyproxy write it after they have opened their listening socket.
std::unique_ptr<Process> startServer(const std::string& path, const std::vector<std::string>& args,
                                     const std::string& pidFile, const std::string& logFile) {
  auto proc = std::make_unique<Process>(path, args);
  // The wait also ends when the process exits, so a server that rejects its configuration fails at
  // once instead of after 30 seconds.
  bool ready = WaitFor([&] { return ::access(pidFile.c_str(), F_OK) == 0 || !proc->running(); },
                       std::chrono::seconds(30));
  // ready is true for an early exit as well, hence the second look at running(). The log is added
  // because a server may report its reason there and not on standard error.
  if (!ready || !proc->running())
    die(path + " did not start:\n" + proc->err() + proc->out() + readFile(logFile));
  return proc;
}

}  // namespace

// sin_port stays 0, which makes the kernel choose a port, and getsockname() reads the choice back.
// The socket is closed before returning so that the server can bind the port itself; nothing
// reserves it in between.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    die("cannot find a free port");
  ::close(fd);
  return ntohs(addr.sin_port);
}

TestCerts::TestCerts(const TempDir& dir) {
  const std::string openssl = program("openssl", "openssl");
  caFile = dir.file("ca.pem");
  certFile = dir.file("server.pem");
  keyFile = dir.file("server.key");
  std::string caKey = dir.file("ca.key"), csr = dir.file("server.csr");
  // Clients check the address they connect to against subjectAltName, so each name a test may use
  // in a URL has to be listed here.
  std::string ext = dir.write("server.ext",
                              "subjectAltName=IP:127.0.0.1,IP:0.0.0.0,DNS:localhost\n"
                              "basicConstraints=critical,CA:FALSE\n"
                              "keyUsage=critical,digitalSignature\n"
                              "extendedKeyUsage=serverAuth\n");
  // Used for both the CA and the server key. -nodes leaves the keys unencrypted, so neither
  // openssl nor nginx stops to ask for a passphrase.
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  std::vector<std::string> a = {"req", "-x509"};
  a.insert(a.end(), ec.begin(), ec.end());
  a.insert(a.end(), {"-keyout", caKey, "-out", caFile, "-days", "2", "-subj", "/CN=vetra test CA"});
  run(openssl, a);
  a = {"req"};
  a.insert(a.end(), ec.begin(), ec.end());
  a.insert(a.end(), {"-keyout", keyFile, "-out", csr, "-subj", "/CN=127.0.0.1"});
  run(openssl, a);
  // The extensions are given at signing, since the request made above carries no subjectAltName.
  run(openssl, {"x509", "-req", "-in", csr, "-CA", caFile, "-CAkey", caKey, "-set_serial", "1", "-days", "2",
                "-extfile", ext, "-out", certFile});
  caDir = dir.file("ca");
  if (::mkdir(caDir.c_str(), 0755) != 0) die("cannot create " + caDir);
  // The directory gets its own copy of the CA certificate, and rehash adds the link named after
  // the subject's hash by which OpenSSL looks a certificate up in a directory.
  std::string copy = readFile(caFile);
  writeFile(caDir + "/vetra-test-ca.pem", copy);
  run(openssl, {"rehash", caDir});
}

// certs_ is built from dir_, and proc_ has to end before the directory is removed; both rely on
// dir_ being declared first and proc_ last in the class.
Nginx::Nginx(NginxOptions options) : certs_(std::make_unique<TestCerts>(dir_)) {
  const std::string nginx = program("nginx", "nginx");
  port_ = FreePort();
  const std::string d = dir_.path();
  // With an upstream, buffering is off in both directions so that body bytes pass through as they
  // arrive; a test can then see an answer that comes in pieces.
  std::string location = options.upstream.empty()
                             ? "      default_type application/json;\n      return 200 '{\"ok\":true}';\n"
                             : "      proxy_pass " + options.upstream +
                                   ";\n      proxy_http_version 1.1;\n      proxy_set_header Connection \"\";\n"
                                   "      proxy_buffering off;\n      proxy_request_buffering off;\n";
  // "daemon off" keeps nginx our direct child, so proc_ signals and watches the right process. The
  // log_format fields must stay in the order in which accessLog() reads them. The temporary paths
  // point into the test's directory so that nginx needs no system directory to write to.
  std::string conf =
      "daemon off;\nmaster_process " + std::string(options.masterProcess ? "on" : "off") + ";\nworker_processes 1;\n"
      "pid " + d + "/nginx.pid;\nerror_log " + d + "/error.log info;\n"
      "events { worker_connections 1024; }\n"
      "http {\n"
      "  log_format peer '$connection $connection_requests $server_protocol $status $request_method $request_uri';\n"
      "  access_log " + d + "/access.log peer;\n"
      "  client_body_temp_path " + d + "/body;\n  proxy_temp_path " + d + "/proxy;\n"
      "  fastcgi_temp_path " + d + "/fastcgi;\n  uwsgi_temp_path " + d + "/uwsgi;\n  scgi_temp_path " + d + "/scgi;\n"
      "  keepalive_timeout " + options.keepaliveTimeout + ";\n  keepalive_requests " +
      std::to_string(options.keepaliveRequests) + ";\n  http2_max_concurrent_streams " +
      std::to_string(options.maxConcurrentStreams) + ";\n"
      "  client_max_body_size 0;\n"
      "  server {\n"
      "    listen 127.0.0.1:" + std::to_string(port_) + " ssl" + (options.http2 ? " http2" : "") + ";\n"
      "    ssl_certificate " + certs_->certFile + ";\n    ssl_certificate_key " + certs_->keyFile + ";\n"
      "    location / {\n" + location + "    }\n"
      "  }\n"
      "}\n";
  writeFile(dir_.file("nginx.conf"), conf);
  // -e names the error log on the command line too, so errors met before the configuration is read
  // also land where startServer() looks.
  proc_ = startServer(nginx, {"-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"}, d + "/nginx.pid",
                      d + "/error.log");
}

Nginx::~Nginx() {
  // A master killed outright leaves its workers running, orphaned; asked to
  // stop, it stops them first.
  if (proc_ && proc_->running()) {
    proc_->signal(SIGTERM);
    // If nginx has not stopped after five seconds, the destructor of proc_ kills it.
    proc_->wait(std::chrono::seconds(5));
  }
}

std::vector<NginxLogLine> Nginx::accessLog(size_t n, std::chrono::milliseconds timeout) const {
  std::vector<NginxLogLine> lines;
  // Each poll parses the whole file afresh, hence the clear(). After a timeout the caller gets the
  // lines found by the last poll, which can be fewer than n.
  auto parse = [&] {
    lines.clear();
    std::istringstream in(readFile(dir_.file("access.log")));
    std::string text;
    while (std::getline(in, text)) {
      std::istringstream f(text);
      NginxLogLine l;
      f >> l.connection >> l.connectionRequests >> l.protocol >> l.status >> l.method >> l.uri;
      lines.push_back(l);
    }
    return lines.size() >= n;
  };
  WaitFor(parse, timeout);
  return lines;
}

std::string Nginx::errorLog() const { return readFile(dir_.file("error.log")); }

// Returns as soon as the signal is sent, so the old worker may still be serving.
void Nginx::reload() { proc_->signal(SIGHUP); }

Tinyproxy::Tinyproxy() {
  const std::string tinyproxy = program("tinyproxy", "tinyproxy");
  port_ = FreePort();
  std::string conf = "Port " + std::to_string(port_) +
                     "\nListen 127.0.0.1\nTimeout 60\nLogLevel Info\nMaxClients 100\nAllow 127.0.0.1\n"
                     "LogFile \"" + dir_.file("tinyproxy.log") + "\"\nPidFile \"" + dir_.file("tinyproxy.pid") + "\"\n";
  writeFile(dir_.file("tinyproxy.conf"), conf);
  // -d keeps tinyproxy in the foreground, as a direct child like nginx.
  proc_ = startServer(tinyproxy, {"-d", "-c", dir_.file("tinyproxy.conf")}, dir_.file("tinyproxy.pid"),
                      dir_.file("tinyproxy.log"));
}

Tinyproxy::~Tinyproxy() = default;

std::string Tinyproxy::log() const { return readFile(dir_.file("tinyproxy.log")); }

}  // namespace vetra::testsupport
