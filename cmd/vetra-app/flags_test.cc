/*
 * Pins the parser through its public result (action, message and parsed fields) and the usage
 * summary as exact text. Both parser tests walk a table of argument lists and call parseFlags
 * afresh for each row, so rows do not depend on each other. Paths such as "/s" are plain text
 * here; nothing is opened.
 */
#include "cmd/vetra-app/flags.h"

#include <gtest/gtest.h>

namespace vetra::app {
namespace {

using Action = FlagsResult::Action;

TEST(ParseFlags, Forms) {
  struct Case {
    std::vector<std::string> args;
    // The other three fields are not compared: the row that passes them shows only that they are
    // accepted and do not stop the parse.
    std::string socket, manifest, identity;
  } cases[] = {
      {{"--socket", "/s"}, "/s", "", ""},
      {{"-socket", "/s"}, "/s", "", ""},
      {{"--socket=/s", "-manifest=/m/x.json"}, "/s", "/m/x.json", ""},
      {{"--socket=/a", "--socket", "/b"}, "/b", "", ""},
      {{"--socket=", "--identity", "/i"}, "", "", "/i"},
      {{"--socket", "/s", "extra", "--manifest", "/m"}, "/s", "", ""},
      {{"--socket", "/s", "--", "--manifest", "/m"}, "/s", "", ""},
      {{"--socket", "/s", "-", "--manifest", "/m"}, "/s", "", ""},
      {{"--addr", "x", "--db=y", "--cap-state", "z", "--socket", "/s"}, "/s", "", ""},
      {{"--socket", "--manifest"}, "--manifest", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    FlagsResult r = parseFlags(c.args);
    // Fatal, because the fields say little once the action is wrong; the message tells which error
    // came back.
    ASSERT_EQ(r.action, Action::kRun) << r.message;
    EXPECT_EQ(r.flags.socket, c.socket);
    EXPECT_EQ(r.flags.manifest, c.manifest);
    EXPECT_EQ(r.flags.identity, c.identity);
  }
}

// Help and version win as soon as they are reached, so the unknown flags after them raise no
// error. Undefined and missing-value errors print the name with one dash ("--socket" gives
// "-socket"), while a syntax error repeats the argument as typed.
TEST(ParseFlags, ErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    Action action;
    std::string message;
  } cases[] = {
      {{"-x"}, Action::kError, "flag provided but not defined: -x"},
      {{"--socket"}, Action::kError, "flag needs an argument: -socket"},
      {{"---socket=a"}, Action::kError, "bad flag syntax: ---socket=a"},
      {{"-h"}, Action::kHelp, ""},
      {{"--help"}, Action::kHelp, ""},
      {{"-help", "--nonsense"}, Action::kHelp, ""},
      {{"--version"}, Action::kVersion, ""},
      {{"--socket", "s", "-version", "--bogus"}, Action::kVersion, ""},
      {{"--version=1"}, Action::kError, "flag provided but not defined: -version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    FlagsResult r = parseFlags(c.args);
    EXPECT_EQ(r.action, c.action);
    EXPECT_EQ(r.message, c.message);
  }
}

// Compares the whole text, so a change to a row of the flag table, or to the row order, must be
// repeated here.
TEST(Usage, ListsTheSixFlagsInNameOrder) {
  EXPECT_EQ(usage(),
            "Usage of vetra-app:\n"
            "  -addr string\n    \tdaemon address (unused by this app)\n"
            "  -cap-state string\n    \tspend-cap state path (unused by this app)\n"
            "  -db string\n    \tper-app sqlite path (unused: this app is stateless)\n"
            "  -identity string\n    \tper-app ed25519 identity path (used to sign broker requests)\n"
            "  -manifest string\n    \tpath to the pinned manifest.json (its dir is the app root)\n"
            "  -socket string\n    \tunix socket path to listen on (provided by the calyx daemon)\n");
}

}  // namespace
}  // namespace vetra::app
