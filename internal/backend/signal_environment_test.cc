// What main does for the backend client before any thread starts: SIGPIPE
// ignored, so that a peer that goes away is an error, never a signal.
// libcurl's own set-up is the first request's, where main has not done it.
#include <gtest/gtest.h>

#include <csignal>

namespace {

class SignalEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }
};

[[maybe_unused]] ::testing::Environment* const kSignals = ::testing::AddGlobalTestEnvironment(new SignalEnvironment);

}  // namespace
