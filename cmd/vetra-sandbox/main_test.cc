// The vetra-sandbox program itself: its command line, its first line of
// output, and its stop on SIGTERM.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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

}  // namespace
