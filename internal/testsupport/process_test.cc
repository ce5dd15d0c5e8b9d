/*
 * Runs short shell scripts in both output modes and checks that waitForErr() tells text that came
 * from text that never will, well before its timeout.
 */
#include "internal/testsupport/process.h"

#include <gtest/gtest.h>

namespace vetra::testsupport {
namespace {

TEST(Process, WaitForErrReturnsWhenTheTextComesOrTheProcessEnds) {
  // exec puts sleep in the shell's place, so the destructor's SIGKILL reaches it. As a child of
  // the shell it would live on and hold the pipe open, and the stream case would wait for it.
  const struct {
    Process::Output output;
    std::string script;
    bool want;
  } cases[] = {
      {Process::Output::kFiles, "echo starting >&2; sleep 0.2; echo ready >&2; exec sleep 30", true},
      {Process::Output::kFiles, "echo starting >&2; sleep 0.2", false},
      {Process::Output::kStreamErr, "echo starting >&2; sleep 0.2; echo ready >&2; exec sleep 30", true},
      {Process::Output::kStreamErr, "echo starting >&2; sleep 0.2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.output == Process::Output::kFiles ? "files: " : "stream: ") + c.script);
    Process p("/bin/sh", {"-c", c.script}, {}, "", c.output);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(p.waitForErr("ready", std::chrono::seconds(30)), c.want);
    // Far less than the timeout: the wait ended on the event itself.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(p.err().substr(0, 9), "starting\n");
  }
}

}  // namespace
}  // namespace vetra::testsupport
