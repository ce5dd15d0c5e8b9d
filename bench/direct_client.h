// A direct caller of the backend: one keep-alive libcurl easy handle that
// keeps its connection between requests, as a well-written client would.
// The forwarding limit, and the relay's backend call.
#pragma once

#include <curl/curl.h>

#include <string>

namespace vetra::bench {

class DirectClient {
 public:
  explicit DirectClient(const std::string& url);
  ~DirectClient();
  DirectClient(const DirectClient&) = delete;
  DirectClient& operator=(const DirectClient&) = delete;

  // One GET of the URL; dies unless it is answered with 200.
  void get();

 private:
  CURL* easy_ = curl_easy_init();
  curl_slist* headers_ = nullptr;
  std::string body_;
};

}  // namespace vetra::bench
