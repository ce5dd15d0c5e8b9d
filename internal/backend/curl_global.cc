#include "internal/backend/curl_global.h"

#include <curl/curl.h>

#include <atomic>
#include <string>

#include "internal/base/mutex.h"

namespace vetra::backend {

namespace {

base::Mutex initMu;
// Read without the lock by every exchange once set: set-up is done once,
// and no exchange waits behind another for it.
std::atomic<bool> initDone{false};

}  // namespace

base::Status InitCurl() {
  if (initDone.load(std::memory_order_acquire)) return {};
  base::MutexLock lock(initMu);
  if (initDone.load(std::memory_order_relaxed)) return {};
  if (CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
    return base::Fail(std::string("curl_global_init: ") + curl_easy_strerror(rc));
  initDone.store(true, std::memory_order_release);
  return {};
}

}  // namespace vetra::backend
