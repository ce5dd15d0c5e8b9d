#include "internal/backend/curl_api.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace vetra::backend {

namespace {

constexpr const char* kLibrary = "libcurl.so.4";

std::mutex loadMu;
CurlApi table;                                 // written once, under loadMu, before it is published
std::atomic<const CurlApi*> loaded{nullptr};  // &table once libcurl is loaded and initialised

// Fills t from lib; on failure, the first missing name.
bool resolve(void* lib, CurlApi& t, std::string& why) {
#define VETRA_CURL_RESOLVE(name)                                               \
  t.name = reinterpret_cast<decltype(t.name)>(dlsym(lib, "curl_" #name));     \
  if (!t.name) {                                                               \
    why = std::string(kLibrary) + ": no symbol curl_" #name;                   \
    return false;                                                              \
  }
  VETRA_CURL_FUNCTIONS(VETRA_CURL_RESOLVE)
#undef VETRA_CURL_RESOLVE
  return true;
}

}  // namespace

base::Result<const CurlApi*> LoadCurl() {
  if (const CurlApi* t = loaded.load(std::memory_order_acquire)) return t;
  std::lock_guard lock(loadMu);
  if (const CurlApi* t = loaded.load(std::memory_order_relaxed)) return t;
  void* lib = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* text = dlerror();
    return base::Fail(text ? text : std::string("cannot load ") + kLibrary);
  }
  CurlApi t;
  std::string why;
  if (!resolve(lib, t, why)) {
    dlclose(lib);
    return base::Fail(why);
  }
  // The library stays loaded from here on, even when its set-up fails: a
  // later call runs the set-up again.
  if (CURLcode rc = t.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
    return base::Fail(std::string("curl_global_init: ") + t.easy_strerror(rc));
  table = t;
  loaded.store(&table, std::memory_order_release);
  return &table;
}

const CurlApi& Curl() {
  if (const CurlApi* t = loaded.load(std::memory_order_acquire)) return *t;
  std::fputs("vetra: libcurl is used before it was loaded\n", stderr);
  std::abort();
}

}  // namespace vetra::backend
