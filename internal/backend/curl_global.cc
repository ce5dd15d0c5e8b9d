#include "internal/backend/curl_global.h"

#include <curl/curl.h>

#include <mutex>
#include <string>

namespace vetra::backend {

base::Status InitCurl() {
  static std::mutex mu;
  static bool done = false;  // guarded by mu
  std::lock_guard lock(mu);
  if (done) return {};
  if (CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
    return base::Fail(std::string("curl_global_init: ") + curl_easy_strerror(rc));
  done = true;
  return {};
}

}  // namespace vetra::backend
