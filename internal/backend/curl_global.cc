#include "internal/backend/curl_global.h"

#include <curl/curl.h>

#include <string>

#include "internal/base/mutex.h"

namespace vetra::backend {

namespace {

base::Mutex initMu;
bool initDone GUARDED_BY(initMu) = false;

}  // namespace

base::Status InitCurl() {
  base::MutexLock lock(initMu);
  if (initDone) return {};
  if (CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
    return base::Fail(std::string("curl_global_init: ") + curl_easy_strerror(rc));
  initDone = true;
  return {};
}

}  // namespace vetra::backend
