// The vetra-sandbox program itself: its command line, its first line of
// output, and its stop on SIGTERM.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

// The program sits beside this test binary in the build tree.
std::string ProgramPath() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "vetra-sandbox").string();
}

struct Child {
  pid_t pid = -1;
  int out = -1;  // read end of its standard output
  int err = -1;  // read end of its standard error
};

Child Spawn(const std::vector<std::string>& args) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<char*> argv;
  std::string path = ProgramPath();
  argv.push_back(path.data());
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Child c;
  if (posix_spawn(&c.pid, path.c_str(), &fa, nullptr, argv.data(), environ) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  close(err[1]);
  c.out = out[0];
  c.err = err[0];
  return c;
}

// Reads fd until a line feed or its end, waiting at most 60 s for each
// chunk so that a stuck program fails the test instead of hanging it.
std::string ReadLine(int fd) {
  std::string line;
  char ch;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 60000) <= 0) break;
    if (read(fd, &ch, 1) != 1 || ch == '\n') break;
    line.push_back(ch);
  }
  return line;
}

std::string ReadAll(int fd) {
  std::string all;
  for (std::string line = ReadLine(fd); !line.empty(); line = ReadLine(fd)) all += line + "\n";
  return all;
}

int Wait(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(SandboxProgramTest, ServesOnAFreePortAndStopsOnSigterm) {
  ASSERT_TRUE(std::filesystem::exists(ProgramPath())) << ProgramPath();
  Child c = Spawn({"--listen", "127.0.0.1:0"});
  ASSERT_GT(c.pid, 0);
  std::string first = ReadLine(c.out);
  const std::string prefix = "vetra-sandbox: serving http://127.0.0.1:";
  ASSERT_TRUE(first.starts_with(prefix)) << first;
  int port = std::stoi(first.substr(prefix.size()));
  EXPECT_GT(port, 0);

  httplib::Client client("127.0.0.1", port);
  auto res = client.Get("/v3/billing/balance/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);

  kill(c.pid, SIGTERM);
  EXPECT_EQ(Wait(c.pid), 0);
  std::string log = ReadAll(c.err);
  EXPECT_NE(log.find("vetra-sandbox: GET /v3/billing/balance/ -> 401"), std::string::npos) << log;
  close(c.out);
  close(c.err);
}

TEST(SandboxProgramTest, RefusesABadCommandLine) {
  struct Case {
    std::vector<std::string> args;
    std::string firstLine;
  };
  std::vector<Case> cases = {
      {{"--listen", "nowhere"}, "vetra-sandbox: bad listen address nowhere: want HOST:PORT"},
      {{"--listen"}, "vetra-sandbox: --listen needs a value"},
      {{"--port", "1"}, "vetra-sandbox: unknown argument --port"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.firstLine);
    Child c = Spawn(k.args);
    ASSERT_GT(c.pid, 0);
    EXPECT_EQ(ReadLine(c.err), k.firstLine);
    EXPECT_EQ(ReadLine(c.err), "Usage: vetra-sandbox [--listen HOST:PORT]");
    EXPECT_EQ(Wait(c.pid), 2);
    close(c.out);
    close(c.err);
  }
}

// The port of a "vetra-sandbox: serving" line, or -1.
int ServingPort(const std::string& line) {
  const std::string prefix = "vetra-sandbox: serving http://127.0.0.1:";
  return line.starts_with(prefix) ? std::stoi(line.substr(prefix.size())) : -1;
}

// A port someone already listens on, another sandbox or any other server,
// is not shared: the second sandbox says so and exits with status 1
// without serving, and the first one keeps the port.
TEST(SandboxProgramTest, RefusesAPortInUse) {
  Child first = Spawn({"--listen", "127.0.0.1:0"});
  ASSERT_GT(first.pid, 0);
  const int sandboxPort = ServingPort(ReadLine(first.out));
  ASSERT_GT(sandboxPort, 0);

  int plain = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(plain, 0);
  int yes = 1;  // as permissive as a listener can be
  setsockopt(plain, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  setsockopt(plain, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(plain, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(plain, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(plain, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int plainPort = ntohs(addr.sin_port);

  for (int port : {sandboxPort, plainPort}) {
    SCOPED_TRACE(port == sandboxPort ? "another sandbox" : "a listener with SO_REUSEPORT");
    const std::string where = "127.0.0.1:" + std::to_string(port);
    Child second = Spawn({"--listen", where});
    ASSERT_GT(second.pid, 0);
    // Its standard output ends when it exits; a "serving" line instead
    // means it shares the port, and it is stopped here.
    std::string out = ReadLine(second.out);
    if (!out.empty()) kill(second.pid, SIGKILL);
    EXPECT_EQ(out, "");
    EXPECT_EQ(Wait(second.pid), 1);
    std::string log = ReadAll(second.err);
    // The log line starts with the date and time.
    const std::string want = "vetra-sandbox: listen " + where + ": address already in use\n";
    EXPECT_TRUE(log.size() > want.size() && log.ends_with(want) && log.find('\n') == log.size() - 1) << log;
    close(second.out);
    close(second.err);
  }
  close(plain);

  // Every connection still reaches the first sandbox.
  for (int i = 0; i < 8; i++) {
    httplib::Client client("127.0.0.1", sandboxPort);
    auto res = client.Get("/v3/billing/balance/");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
  }
  kill(first.pid, SIGTERM);
  EXPECT_EQ(Wait(first.pid), 0);
  close(first.out);
  close(first.err);
}

}  // namespace
