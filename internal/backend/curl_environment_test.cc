// What main does for the backend client before any thread starts: libcurl's
// global initialisation, and SIGPIPE ignored so that a peer that goes away
// is an error, never a signal.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <csignal>

namespace {

class CurlEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  }
};

[[maybe_unused]] ::testing::Environment* const kCurl = ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

}  // namespace
